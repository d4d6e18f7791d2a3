// The personal information view and the card view from card snapshots whose
// objects were loaded on the link-time DRXH* fake (CAC demographic applets,
// a CHUID made by the PIV simulator's builder, printed information, a JPEG
// photo behind a facial record).
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDate>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <memory>

#include "card.h"
#include "card_management.h"
#include "card_views.h"
#include "demographic.h"
#include "drxhat.h"
#include "j2k_handler.h"
#include "personal_info_view.h"
#include "piv_biometric.h"
#include "piv_chuid.h"
#include "printed_information.h"
#include "tl/drxh_fake.h"
#include "tl/sim/piv_objects.h"

namespace {

using tl::drxhfake::Fake;
using tl::sim::Bytes;

// The two identifiers differ only in their last byte. LoadDemographics registers one applet under
// each.
const Bytes kPersonAid = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x00};
const Bytes kBenefitsAid = {0xA0, 0x00, 0x00, 0x00, 0x79, 0x02, 0x01};

// The items of a BER-TLV object into the fake's container of the service.
void Put(int32_t service, const Bytes& object) {
  // Walks items of a one-byte tag, a length and a value; the object must be well formed, since its
  // lengths are used as they stand. The condition asks for at least a tag and one length byte.
  for (size_t i = 0; i + 2 <= object.size();) {
    size_t length = object[i + 1];
    size_t field = 1;
    // Field counts the bytes of the length: 1 for the short form, 2 after 0x81, 3 after 0x82. The
    // bytes 82 01 2C give a length of 300 and a field of 3, so the value starts 4 bytes after the
    // tag's position and the next item follows 304 bytes after it.
    if (length == 0x81) length = object[i + 2], field = 2;
    else if (length == 0x82) length = size_t{object[i + 2]} << 8 | object[i + 3], field = 3;
    Fake().Service(service).Raw(object[i], Bytes(object.begin() + i + 1 + field, object.begin() + i + 1 + field + length));
    i += 1 + field + length;
  }
}

enum class PhotoFormat { kJpeg, kJpeg2000, kPng };

// A plain image of the size in the format, as a card's facial record holds
// it (JPEG 2000 as the console's handler writes it).
Bytes Photo(PhotoFormat format, int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QBuffer buffer;
  buffer.open(QIODevice::WriteOnly);
  // The handler is called directly, so writing JPEG 2000 does not depend on an image plugin being
  // registered with Qt.
  if (format == PhotoFormat::kJpeg2000) {
    J2KHandler handler;
    handler.setDevice(&buffer);
    EXPECT_TRUE(handler.write(image));
  } else {
    image.save(&buffer, format == PhotoFormat::kJpeg ? "JPG" : "PNG");
  }
  return Bytes(buffer.data().begin(), buffer.data().end());
}

// The texts of a tab's labels, in creation order.
QStringList Texts(QWidget* page) {
  // The search goes through all descendants. Labels that hold only a picture contribute empty
  // strings, so tests look for texts with contains() and not by position.
  QStringList texts;
  for (QLabel* label : page->findChildren<QLabel*>()) texts << label->text();
  return texts;
}

// Gives each test a connected session on a freshly reset fake and an empty card snapshot. The Load
// helpers first fill the fake, then load the real object from it and store it in card_; the test
// sets card_.flags itself, and that decides what the view shows.
class PersonalInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake outlives a single test, so contents left by an earlier one must go before the
    // session connects.
    Fake().Reset();
    ASSERT_EQ(session_.Connect(), DRXH_OK);
  }
  void TearDown() override { (void)session_.Disconnect(); }

  void LoadDemographics() {
    Fake().card().AddApplet(kPersonAid, "GC-Person");
    Fake().card().AddApplet(kBenefitsAid, "GC & Benefits");
    // The first value looks like HTML with an image reference, so a label that rendered markup
    // would not show the text the test looks for.
    Fake().Aid(kPersonAid).Text(0x01, "<b>Ann</b><img src=\"/etc/passwd\">").Text(0x03, "Tester");
    Fake().Aid(kBenefitsAid).Text(0x11, "7");
    card_.demographicList = std::make_shared<TLDemographicDataList>(session_);
    ASSERT_EQ(card_.demographicList->LoadDemographicDataList(silent_), DRXH_OK);
  }

  void LoadChuid(const tl::sim::PivChuid& spec, bool signed_) {
    const auto signer = tl::sim::MakeChuidSigner(tl::sim::SignerValidity::kValid);
    // Without a signer the object is built unsigned, which the view must report as an invalid
    // signature.
    Put(20, tl::sim::PivChuidObject(spec, signed_ ? signer.get() : nullptr));
    card_.chuid = std::make_shared<TLPIVCardholderUniqueIdentifier>(session_);
    ASSERT_EQ(card_.chuid->Load(silent_), DRXH_OK);
  }

  void LoadPhoto(const Bytes& image, uint8_t type) {
    // The null signer leaves the facial object unsigned, so the photo tests expect the invalid
    // text even for a picture that decodes.
    Put(23, tl::sim::PivBiometricObject(tl::sim::FacialRecord(image, 0, type), 0x0501, nullptr));
    card_.facialImage = std::make_shared<TLPIVCardholderFacialImage>(session_);
    ASSERT_EQ(card_.facialImage->Load(silent_), DRXH_OK);
    // Proves that the image bytes arrived, so a photo missing from the view later is due to
    // decoding and not to loading.
    ASSERT_FALSE(card_.facialImage->GetImage().isEmpty());
  }

  // Declared before card_ and therefore destroyed after it: the card's objects were constructed
  // with this session.
  TLCardManagement session_{QStringLiteral("Sim Reader 0")};
  bool silent_ = false;
  TLCard card_;
};

// Expects three tabs: two applets and the identification. The card holds no printed information,
// fingerprints or photo, so the cardholder information tab is not made.
TEST_F(PersonalInfo, UpdateView_CacAppletsThenIdentificationFirstCurrent) {
  LoadDemographics();
  LoadChuid({}, true);
  card_.flags = kCardFlagCac;
  QPersonalInfoView view;
  view.UpdateView(card_);
  QTabPersonalInfo* tabs = view.tabs();
  ASSERT_EQ(tabs->count(), 3);
  EXPECT_EQ(tabs->plainTabText(0), "GC-Person");
  EXPECT_EQ(tabs->plainTabText(1), "GC & Benefits");
  EXPECT_EQ(tabs->tabText(1), "GC && Benefits");  // no mnemonic made of card data
  EXPECT_EQ(tabs->plainTabText(2), "PIV Cardholder Identification");
  EXPECT_EQ(tabs->currentIndex(), 0);
  // An HTML-looking card value is shown literally, in plain-text labels only.
  const QStringList person = Texts(tabs->widget(0));
  EXPECT_TRUE(person.contains("<b>Ann</b><img src=\"/etc/passwd\">")) << person.join('|').toStdString();
  for (QLabel* label : view.findChildren<QLabel*>()) {
    // Icon and picture labels carry no text, so their format does not matter and they are passed
    // over.
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  }
}

TEST_F(PersonalInfo, UpdateView_PivWithChuidOnlyShowsIdentificationTab) {
  LoadDemographics();  // not shown without the CAC bit
  LoadChuid({}, true);
  card_.flags = kCardFlagPiv;
  QPersonalInfoView view;
  view.UpdateView(card_);
  // One tab shows both that the loaded applets were held back and that no empty cardholder
  // information tab was added.
  ASSERT_EQ(view.tabs()->count(), 1);
  const QStringList texts = Texts(view.tabs()->widget(0));
  EXPECT_TRUE(texts.contains("CHUID: the digital signature is Valid"));
  EXPECT_TRUE(texts.contains("Agency:"));
  EXPECT_TRUE(texts.contains("DUNS:"));
  EXPECT_TRUE(texts.contains("123456789"));
  // The expected text is made with the same locale and pattern as the view's, so the check holds
  // whatever language the test machine uses.
  const QString expiry = QLocale().toString(QDate(2030, 12, 31), QStringLiteral("MMMM dd, yyyy"));
  EXPECT_TRUE(texts.contains(expiry)) << texts.join('|').toStdString();
  EXPECT_EQ(view.findChildren<QLabel*>(QStringLiteral("signatureValid")).size(), 1);
}

// A bad date must drop only its own row: the tab and the signature verdict are still there.
TEST_F(PersonalInfo, UpdateView_UnsignedChuidInvalidAndBadExpiryLeftOut) {
  tl::sim::PivChuid spec;
  spec.expiry = "20091331";  // not a date
  LoadChuid(spec, false);
  card_.flags = kCardFlagPiv;
  QPersonalInfoView view;
  view.UpdateView(card_);
  ASSERT_EQ(view.tabs()->count(), 1);
  const QStringList texts = Texts(view.tabs()->widget(0));
  EXPECT_TRUE(texts.contains("CHUID: the digital signature is Invalid"));
  EXPECT_FALSE(texts.contains("Card Expiration Date:"));
  EXPECT_EQ(view.findChildren<QLabel*>(QStringLiteral("signatureInvalid")).size(), 1);
}

// A PIV card without a CHUID: the load answers that there is none, so the
// snapshot holds no CHUID (the task keeps only a load that answered 0) and
// the view has no identification tab.
TEST_F(PersonalInfo, UpdateView_PivWithoutChuidNoIdentificationTab) {
  (void)Fake().Service(20);  // the container holds none of the CHUID's tags
  // Printed information gives the view one tab to show, so the count of 1 below proves that the
  // identification tab is the one left out.
  Fake().Service(22).Text(0x01, "TESTER, ANN");
  TLPIVCardholderUniqueIdentifier chuid(session_);
  ASSERT_EQ(chuid.Load(silent_), DRXH_UNKNOWN_ID);  // card_.chuid stays empty
  card_.printedInformation = std::make_shared<TLPIVPrintedInformation>(session_);
  ASSERT_EQ(card_.printedInformation->Load(silent_), DRXH_OK);
  card_.flags = kCardFlagPiv;
  QPersonalInfoView view;
  view.UpdateView(card_);
  ASSERT_EQ(view.tabs()->count(), 1);
  EXPECT_EQ(view.tabs()->plainTabText(0), "PIV Cardholder Info");
  EXPECT_FALSE(Texts(view.tabs()->widget(0)).contains("CHUID: the digital signature is Invalid"));
}

// The CHUID is loaded and valid, so only the missing flags can explain the empty view.
TEST_F(PersonalInfo, UpdateView_NoCardKindNoTabs) {
  LoadChuid({}, true);
  card_.flags = 0;
  QPersonalInfoView view;
  view.UpdateView(card_);
  EXPECT_EQ(view.tabs()->count(), 0);
}

// One image and the pixmap size expected for it. The shown sizes are not read for a refused
// format, hence the zeros in that case.
struct PhotoCase {
  const char* name;
  int width, height;
  PhotoFormat format;  // a PNG is refused: only JPEG and JPEG 2000 are decoded
  int shownWidth, shownHeight;
};

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const PhotoCase& c, std::ostream* os) { *os << c.name; }

class PhotoView : public PersonalInfo, public ::testing::WithParamInterface<PhotoCase> {};

TEST_P(PhotoView, UpdateView_PhotoScaledOrRefused) {
  const PhotoCase& c = GetParam();
  const bool refused = c.format == PhotoFormat::kPng;
  // The PNG is stored with type 0, the same as a JPEG, so its record does not announce the
  // different format.
  LoadPhoto(Photo(c.format, c.width, c.height), c.format == PhotoFormat::kJpeg2000 ? 1 : 0);
  Fake().Service(22).Text(0x01, "TESTER, ANN").Text(0x02, "Staff");
  card_.printedInformation = std::make_shared<TLPIVPrintedInformation>(session_);
  ASSERT_EQ(card_.printedInformation->Load(silent_), DRXH_OK);
  card_.flags = kCardFlagPiv;
  QPersonalInfoView view;
  view.UpdateView(card_);
  ASSERT_EQ(view.tabs()->count(), 1);
  EXPECT_EQ(view.tabs()->plainTabText(0), "PIV Cardholder Info");
  auto* photo = view.findChild<QLabel*>(QStringLiteral("photo"));
  ASSERT_NE(photo, nullptr);
  const QStringList texts = Texts(view.tabs()->widget(0));
  EXPECT_TRUE(texts.contains("TESTER, ANN"));
  EXPECT_TRUE(texts.contains("Staff"));
  // Only tags 0x01 and 0x02 were filled, so the second affiliation is empty and its caption must
  // be missing too.
  EXPECT_FALSE(texts.contains("Employee Affiliation 2"));
  if (refused) {
    // The photo label itself is still present, as asserted above; it just has no pixmap, and the
    // signature row is left out with it.
    EXPECT_TRUE(photo->pixmap().isNull());
    EXPECT_FALSE(texts.contains("Facial Image: the digital signature is Invalid"));
  } else {
    EXPECT_EQ(photo->pixmap().size(), QSize(c.shownWidth, c.shownHeight));
    EXPECT_TRUE(texts.contains("Facial Image: the digital signature is Invalid"));  // unsigned
  }
}

// Large meets both limits exactly, Small would catch enlarging, and Wide would catch a lost aspect
// ratio. The lambda makes each name part of the test's name, so names must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhotoView,
    ::testing::Values(PhotoCase{"Large", 600, 800, PhotoFormat::kJpeg, 300, 400},
                      PhotoCase{"Small", 200, 100, PhotoFormat::kJpeg, 200, 100},
                      PhotoCase{"Wide", 900, 300, PhotoFormat::kJpeg, 300, 100},
                      PhotoCase{"Jpeg2000Large", 600, 800, PhotoFormat::kJpeg2000, 300, 400},
                      PhotoCase{"Jpeg2000Small", 200, 100, PhotoFormat::kJpeg2000, 200, 100},
                      PhotoCase{"PngRefused", 200, 100, PhotoFormat::kPng, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills the snapshot by hand, so neither the fake nor a session is needed. The values hold markup
// and an '&' to show that the card view alters neither.
TEST(CardView, UpdateView_FourValuesLiterally) {
  TLCard card;
  card.userName = QStringLiteral("<i>Ann</i>");
  card.manufacturer = QStringLiteral("Marrowby");
  card.model = QStringLiteral("PIV & more");
  // These 20 digits exceed the range of an unsigned 64-bit integer, so the value survives only as
  // text.
  card.serialNumber = QStringLiteral("40907861012350495631");
  QCardView view;
  view.UpdateView(card);
  EXPECT_EQ(view.userName(), "<i>Ann</i>");
  EXPECT_EQ(view.manufacturer(), "Marrowby");
  EXPECT_EQ(view.model(), "PIV & more");
  EXPECT_EQ(view.serialNumber(), "40907861012350495631");
  // No label may be set to rich text, even an empty one; the next loop is stricter and requires
  // plain text wherever there is text.
  for (QLabel* label : view.findChildren<QLabel*>()) EXPECT_NE(label->textFormat(), Qt::RichText);
  for (QLabel* label : view.findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  }
}

}  // namespace
