# Widget tests of the console's views and dialogs: offscreen, one
# QApplication per program, card objects loaded on the link-time DRXH* fake.
tl_test(NAME console_gui_test
        SOURCES test/qt_test_main.cpp pin_views_test.cpp personal_info_view_test.cpp about_dialog_test.cpp
        DEPS tl_console_gui tl_drxhfake tl_cardsim_piv Qt6::Test ${CMAKE_DL_LIBS}
        ENV QT_QPA_PLATFORM=offscreen)
target_include_directories(console_gui_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)

# The card-removal setting against the administrator registry file, read back
# as the card-removal monitor reads it.
tl_test(NAME console_removal_setting_test SOURCES card_removal_setting_test.cpp
        DEPS tl_console_gui tl_cardmonitor_core)

# The reader tree, the view stack, the main window and the program's windows
# (console_windows.cpp), driven through the application object's events: one TLApplication for the program (the
# layer's objects on the fake PC/SC behind its workers), offscreen.
tl_test(NAME console_windows_test
        SOURCES test/application_test_main.cpp reader_tree_test.cpp main_window_test.cpp
                ${PROJECT_SOURCE_DIR}/userconsole/src/console_windows.cpp $<TARGET_OBJECTS:drxhat_objects>
        DEPS tl_console_windows tl_fakepcsc drxhat_deps tl_cardmonitor_core Qt6::Test
        ENV QT_QPA_PLATFORM=offscreen)
target_include_directories(console_windows_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
set_target_properties(console_windows_test PROPERTIES AUTOMOC ON)

# The dialogs with the application object: readers come as monitor events,
# the PIN-change task and the login run on real worker threads over the
# DRXH* fake (the monitor's calls stubbed, the monitor is not started).
tl_test(NAME console_dialogs_test
        SOURCES test/application_test_main.cpp test/monitor_stubs.cpp change_pin_dialog_test.cpp pin_dialog_test.cpp forced_pin_dialog_test.cpp
        DEPS tl_console_dialogs tl_drxhfake Qt6::Test
        ENV QT_QPA_PLATFORM=offscreen)
target_include_directories(console_dialogs_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/test)
