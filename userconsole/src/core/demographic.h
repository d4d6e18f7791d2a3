// The CAC card's demographic data: the card's demographic applets, each a
// container of one-byte tags with text values, read with TLDataObjectReader
// into displayed items (label, description, raw value); coded values are
// described by the code tables of code_tables.cpp.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "byte_array.h"

class TLCardManagement;

// One displayed item.
class TLDemographicInfo {
 public:
  TLDemographicInfo() = default;
  QString label;
  QString description;
  QString value;  // the raw text read from the card
};

// An applet's items (owned), and the lookups by tag and code.
class TLDemographicInfoList {
 public:
  size_t size() const { return items_.size(); }
  const TLDemographicInfo* at(size_t i) const { return items_.at(i).get(); }
  void Append(std::unique_ptr<TLDemographicInfo> item) { items_.push_back(std::move(item)); }

  // The tag's place in the display order, -1 for a tag without a label.
  static int GetTagOrder(unsigned char tag);
  // Sorts the known tags in place by their order; tags of order -1 keep
  // their places. 0, or DRXH_NO_MEMORY (tags unchanged).
  static int SortTagArray(unsigned char* tags, unsigned int count);
  // The tag's label, empty for an unknown tag.
  static QString GetTagLabel(unsigned char tag);
  // The description of a tag's value: the text of the tag's code table, the
  // value itself for a tag described by its value, empty for pay grade and
  // rank (described through the branch) and for a code no row matches.
  static QString GetCodeDescription(unsigned char tag, const QString& value);
  // The rank's text in the branch's rank list; empty for an unknown branch
  // or rank.
  static QString GetRankCodeDescription(const QString& rank, const QString& branch);

  // The code tables; each gives the text of the first row whose code equals
  // the value exactly, else an empty text.
  static QString GetPersonIdentifierTypeCodeDescription(const QString& value);
  static QString GetBloodTypeCodeDescription(const QString& value);
  static QString GetOrganDonorCodeDescription(const QString& value);
  static QString GetExchangeCodeDescription(const QString& value);
  static QString GetCommissaryCodeDescription(const QString& value);
  static QString GetMWRCodeDescription(const QString& value);
  static QString GetCivilianHCareCodeDescription(const QString& value);
  static QString GetDirectCareCodeDescription(const QString& value);
  static QString GetDoDContractorCodeDescription(const QString& value);
  static QString GetUSGovAgencyCodeDescription(const QString& value);
  static QString GetBranchOfServiceCodeDescription(const QString& value);
  static QString GetPersonnelCategoryCodeDescription(const QString& value);
  static QString GetNonUSGovAgencyCodeDescription(const QString& value);
  static QString GetPayPlanCodeDescription(const QString& value);
  static QString GetPersonnelEntitlementCodeDescription(const QString& value);

 private:
  std::vector<std::unique_ptr<TLDemographicInfo>> items_;
};

// One demographic applet: its name, its items, its AID.
class TLDemographicData {
 public:
  TLDemographicData(const QString& name, const TLByteArray& aid) : name_(name), aid_(aid) {}
  virtual ~TLDemographicData() = default;
  TLDemographicData(const TLDemographicData&) = delete;
  TLDemographicData& operator=(const TLDemographicData&) = delete;

  const QString& name() const { return name_; }
  const TLByteArray& aid() const { return aid_; }
  TLDemographicInfoList& items() { return items_; }
  const TLDemographicInfoList& items() const { return items_; }

 private:
  QString name_;
  TLDemographicInfoList items_;
  TLByteArray aid_;
};

// The card's demographic applets, in the order the card service lists them.
class TLDemographicDataList {
 public:
  explicit TLDemographicDataList(TLCardManagement& session) : session_(session) {}
  ~TLDemographicDataList() = default;
  TLDemographicDataList(const TLDemographicDataList&) = delete;
  TLDemographicDataList& operator=(const TLDemographicDataList&) = delete;

  // Lists the applets and loads each; the first failure stops the walk and
  // is the result (the applets before it, and the failed one, stay).
  int LoadDemographicDataList(bool& silent);
  // Reads one applet's tags into its items.
  int LoadDemographicInfoList(bool& silent, TLDemographicData* applet);

  size_t size() const { return applets_.size(); }
  const TLDemographicData* at(size_t i) const { return applets_.at(i).get(); }

 private:
  std::vector<std::unique_ptr<TLDemographicData>> applets_;
  TLCardManagement& session_;
};
