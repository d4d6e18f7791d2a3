/*
 * Holds typed records in relations, fills in their attributes on demand and walks them with a
 * cursor. A Schema keeps one Relation per record type; attributeFor asks the MetaRecord's coder
 * for a value the record lacks, and the coder stores it in the record. A Cursor keeps plain
 * pointers to relations, so the Schema must outlive it.
 */
#include "tokend/schema.h"

namespace Tokend {

Bytes NumberValue(uint32_t value) {
  // Least significant byte first whatever the host: 258 becomes 02 01 00 00.
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

Bytes TextValue(const std::string& text) { return Bytes(text.begin(), text.end()); }

void ConstAttributeCoder::decode(TokenContext*, const MetaRecord&, uint32_t attribute, Record& record) {
  record.setAttribute(attribute, value_);
}

void DescriptionAttributeCoder::decode(TokenContext*, const MetaRecord&, uint32_t attribute, Record& record) {
  record.setAttribute(attribute, TextValue(record.description()));
}

std::optional<Bytes> Record::getDataAttribute(TokenContext*) {
  throw Security::CssmError(cssm::kFunctionNotImplemented);
}

const std::vector<AclEntry>& Record::getAcl() { return noAcl_; }

const Bytes* Record::attribute(uint32_t attribute) const {
  auto it = attributes_.find(attribute);
  return it == attributes_.end() ? nullptr : &it->second;
}

const Bytes* Record::attributeFor(TokenContext* context, const MetaRecord& meta, uint32_t attribute) {
  // A stored value wins, so a coder is not run again once it has set one. The this-> is needed
  // because the parameter hides the method of the same name.
  if (const Bytes* value = this->attribute(attribute)) return value;
  AttributeCoder* coder = meta.coder(attribute);
  if (coder == nullptr) return nullptr;
  coder->decode(context, meta, attribute, *this);
  // decode returns nothing, so the value is looked up again; a coder that set none gives null
  // here.
  return this->attribute(attribute);
}

Adornment* Record::adornment(uint32_t key) const {
  auto it = adornments_.find(key);
  return it == adornments_.end() ? nullptr : it->second.get();
}

AttributeCoder* MetaRecord::coder(uint32_t attribute) const {
  auto it = coders_.find(attribute);
  return it == coders_.end() ? nullptr : it->second;
}

uint32_t Relation::insertRecord(std::shared_ptr<Record> record) {
  records_.push_back(std::move(record));
  // The size after the push is a number counted from 1: the first record gets 1 and sits at index
  // 0.
  return static_cast<uint32_t>(records_.size());
}

Schema::Schema() = default;

Relation& Schema::createStandardRelation(uint32_t recordType) {
  auto& slot = relations_[recordType];
  // A repeated call returns the existing relation with its records instead of replacing it.
  if (!slot) slot = std::make_unique<Relation>(recordType);
  return *slot;
}

Relation* Schema::findRelation(uint32_t recordType) {
  auto it = relations_.find(recordType);
  return it == relations_.end() ? nullptr : it->second.get();
}

namespace {
constexpr uint32_t kAnyRecord = 10, kAllKeys = 18;
constexpr uint32_t kKeyTypes[] = {15, 16, 17};
}  // namespace

// The relations are chosen once, here: one created later is not visited. A type without a relation
// leaves the cursor empty, so next gives null at once.
Cursor::Cursor(Schema& schema, uint32_t recordType) {
  if (recordType == kAnyRecord) {
    for (auto& [type, relation] : schema.relations()) relations_.push_back(relation.get());
  } else if (recordType == kAllKeys) {
    for (uint32_t type : kKeyTypes)
      if (Relation* r = schema.findRelation(type)) relations_.push_back(r);
  } else if (Relation* r = schema.findRelation(recordType)) {
    relations_.push_back(r);
  }
}

std::shared_ptr<Record> Cursor::next(MetaRecord** meta) {
  // The loop passes over empty relations. At the end meta is left untouched, and further calls
  // keep returning null unless the schema's relations were the last reached.
  while (relation_ < relations_.size()) {
    const auto& records = relations_[relation_]->records();
    if (index_ < records.size()) {
      if (meta != nullptr) *meta = &relations_[relation_]->metaRecord();
      return records[index_++];
    }
    ++relation_;
    index_ = 0;
  }
  return nullptr;
}

}  // namespace Tokend
