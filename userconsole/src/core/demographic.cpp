/*
 * Lists the card's demographic applets and turns the tags of each into displayed items. The list
 * arrives as a block of fixed-size records; each record becomes an applet that is stored first and
 * then loaded through a TLDataObjectReader of its own. Within an applet the tags are sorted into
 * display order before they are read. The rank relies on that order, because its text is looked up
 * through the branch item stored before it.
 */
#include "demographic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "card_management.h"
#include "data_object.h"
#include "drxhat.h"
#include "load_string.h"

namespace {

// A demographic applet record as DRXHGetDemographicAppletList answers it.
constexpr size_t kAidField = 256;
// The length takes the four bytes 256 to 259 and the name 260 to 515, which makes a record of 516
// bytes.
constexpr size_t kAidLengthOffset = 256;
constexpr size_t kNameOffset = 260;
constexpr size_t kNameField = 256;
constexpr size_t kRecord = 516;

constexpr unsigned char kTagRank = 0x26;
// Must stay equal to the label of tag 0x24 in the tag table, since the rank finds its branch by
// label.
constexpr const char* kBranchLabel = "Branch of Service Code";

struct FreeBlock {
  void operator()(uint8_t* block) const { std::free(block); }
};

}  // namespace

int TLDemographicDataList::LoadDemographicDataList(bool& silent) {
  if (!session_.isConnected()) return DRXH_ERROR;
  const DRXHCnxHandle handle = session_.handle();
  uint32_t count = 0;
  if (int32_t rc = DRXHGetDemographicAppletList(handle, nullptr, &count); rc != DRXH_OK) return rc;
  if (count == 0) return DRXH_OK;
  std::unique_ptr<uint8_t[], FreeBlock> block(static_cast<uint8_t*>(std::calloc(count, kRecord)));
  if (!block) return DRXH_NO_MEMORY;
  uint32_t got = count;
  if (int32_t rc = DRXHGetDemographicAppletList(handle, block.get(), &got); rc != DRXH_OK) return rc;
  // The second call may answer a larger count than the block has room for.
  got = std::min(got, count);
  for (uint32_t i = 0; i < got; ++i) {
    // The offset is computed as size_t, so it is not cut to 32 bits; record 2 starts at byte 1032.
    const uint8_t* record = block.get() + size_t{i} * kRecord;
    uint32_t aidLength = 0;
    std::memcpy(&aidLength, record + kAidLengthOffset, sizeof aidLength);
    // A field's length never reaches past it.
    const uint32_t aidBytes = std::min<uint32_t>(aidLength, kAidField);
    const char* name = reinterpret_cast<const char*>(record + kNameOffset);
    auto applet = std::make_unique<TLDemographicData>(
        QString::fromLatin1(name, static_cast<qsizetype>(strnlen(name, kNameField))), TLByteArray(record, aidBytes));
    // Taken before the move below empties the unique_ptr; the applet itself stays in place when
    // the vector grows.
    TLDemographicData* loading = applet.get();
    applets_.push_back(std::move(applet));
    if (int rc = LoadDemographicInfoList(silent, loading); rc != DRXH_OK) return rc;
  }
  return DRXH_OK;
}

int TLDemographicDataList::LoadDemographicInfoList(bool& silent, TLDemographicData* applet) {
  // Its destructor runs the clean-up on each return below, before the next applet is selected.
  TLDataObjectReader reader(session_, silent);
  if (reader.status() != 0) return reader.status();
  if (applet == nullptr) return DRXH_BAD_PARAM;
  if (int rc = reader.SelectByAid(applet->aid()); rc != DRXH_OK) return rc;
  TLByteArray tagList;
  if (int rc = reader.ReadTagList(&tagList); rc != DRXH_OK) return rc;
  std::vector<unsigned char> tags(tagList.GetValue(), tagList.GetValue() + tagList.GetLen());
  // Puts the branch (order 22) ahead of the rank (order 24).
  if (TLDemographicInfoList::SortTagArray(tags.data(), static_cast<unsigned int>(tags.size())) != 0) return DRXH_ERROR;

  TLDemographicInfoList& items = applet->items();
  for (unsigned char tag : tags) {
    const QString label = TLDemographicInfoList::GetTagLabel(tag);
    QString value, description;
    TLByteArray bytes;
    TLDataObjectReader::Outcome outcome{};
    if (int rc = reader.ReadValue(tag, &bytes, &outcome); rc != DRXH_OK) return rc;
    switch (outcome) {
      // The tag came from the container's own list, so its absence counts as a failure here.
      case TLDataObjectReader::Outcome::kUnknownId: return DRXH_UNKNOWN_ID;
      case TLDataObjectReader::Outcome::kProtected: description = ProtectedText(); break;
      case TLDataObjectReader::Outcome::kValue:
      case TLDataObjectReader::Outcome::kEmpty:
        value = TLDataObjectReader::Text(bytes);
        if (tag != kTagRank) {
          description = TLDemographicInfoList::GetCodeDescription(tag, value);
          break;
        }
        // The rank is described within the branch read before it.
        for (size_t i = 0; i < items.size(); ++i) {
          if (items.at(i)->label == LoadString(QString::fromLatin1(kBranchLabel))) {
            description = TLDemographicInfoList::GetRankCodeDescription(value, items.at(i)->value);
            break;
          }
        }
        break;
    }
    // A branch code without a description leaves no item, so the rank after it finds no branch and
    // is left out as well.
    if (label.isEmpty() || description.isEmpty()) continue;
    auto item = std::make_unique<TLDemographicInfo>();
    item->label = label;
    item->description = description;
    item->value = value;
    items.Append(std::move(item));
  }
  return DRXH_OK;
}
