# Unit tests of the card model on the link-time DRXH* fake (no layer, no
# card): the calls the model makes and what it does with each answer.
tl_test(NAME console_core_test
        SOURCES byte_array_test.cpp card_test.cpp card_management_test.cpp card_properties_test.cpp data_object_test.cpp demographic_test.cpp
        DEPS tl_console_core tl_drxhfake ${CMAKE_DL_LIBS})
