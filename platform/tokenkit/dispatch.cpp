// Requests on the token: records found through cursors, key operations
// through key handles, PIN operations through the token.
#include <openssl/crypto.h>

#include "tokend/main.h"

namespace Tokend {

// Answers one parsed request with one reply payload. Dispatch picks the operation, calls the token
// or a key handle and puts status 0 before the result; an exception caught there becomes a reply
// with a status alone. Find numbers the records of each type from 1, and KeyOf takes such a number
// back as a place in the private-key relation, so a handle holds only while that relation keeps
// its order. Dispatch works on the token passed to it, not on this global pointer.
Token* token = nullptr;

namespace {

using protocol::Bytes;
using protocol::Op;

// Looks at the first byte only, the low one of a little-endian u32: 1 gives 1, but 256 would give
// 0. A missing or empty value counts as 0.
uint32_t FlagOf(const Bytes* value) {
  return value != nullptr && !value->empty() && (*value)[0] != 0 ? 1 : 0;
}

Bytes Find(Token& token, uint32_t recordType) {
  std::vector<protocol::FoundRecord> found;
  if (token.schema() == nullptr) throw Security::CssmError(cssm::kRecordNotFound);
  Cursor cursor(*token.schema(), recordType);
  MetaRecord* meta = nullptr;
  std::map<uint32_t, uint32_t> handles;
  while (std::shared_ptr<Record> record = cursor.next(&meta)) {
    protocol::FoundRecord f;
    f.recordType = meta->recordType();
    // Counted per record type because one cursor may run through several relations: two records of
    // one type and one of another get 1, 2 and 1.
    f.handle = ++handles[f.recordType];
    const Bytes* name = record->attributeFor(&token, *meta, keyattr::kPrintName);
    f.printName = name != nullptr ? std::string(name->begin(), name->end()) : record->description();
    if (f.recordType == kCertificateRecord) {
      if (std::optional<Bytes> data = record->getDataAttribute(&token)) f.data = std::move(*data);
    }
    f.sign = FlagOf(record->attribute(keyattr::kSign));
    f.decrypt = FlagOf(record->attribute(keyattr::kDecrypt));
    found.push_back(std::move(f));
  }
  return protocol::EncodeFound(found);
}

std::unique_ptr<KeyHandle> KeyOf(Token& token, uint32_t handle) {
  Relation* keys = token.schema() != nullptr ? token.schema()->findRelation(kPrivateKeyRecord) : nullptr;
  // Handle 0 must be refused before the subtraction below, which would wrap around; with three
  // records, handles 1 to 3 reach places 0 to 2.
  if (keys == nullptr || handle == 0 || handle > keys->records().size())
    throw Security::CssmError(cssm::kRecordNotFound);
  KeyHandleFactory* factory = keys->metaRecord().keyHandleFactory();
  if (factory == nullptr) throw Security::CssmError(cssm::kFunctionNotImplemented);
  std::unique_ptr<KeyHandle> key = factory->createKeyHandle(&token, keys->metaRecord(), keys->records()[handle - 1]);
  if (!key) throw Security::CssmError(cssm::kRecordNotFound);
  return key;
}

uint32_t BaseOf(Op op) {
  return op == Op::kSign || op == Op::kDecrypt ? cssm::kKeyBase : cssm::kDatabaseBase;
}

}  // namespace

Bytes Dispatch(Token& token, const protocol::Request& r) {
  try {
    switch (r.op) {
      case Op::kFind: return protocol::EncodeReply(0, Find(token, r.recordType));
      case Op::kSign: {
        Context context{Context::kSignature, Context::kRsa, {}};
        // Set only when the request carries a padding, so that the key handle can tell an absent
        // one from the value 0.
        if (r.padding) context.attributes[Context::kPaddingAttribute] = *r.padding;
        return protocol::EncodeReply(0, KeyOf(token, r.key)->generateSignature(context, r.digest, r.data));
      }
      case Op::kDecrypt: {
        Bytes clear = KeyOf(token, r.key)->decrypt(Context{Context::kAsymmetric, Context::kRsa, {}}, r.data);
        Bytes reply = protocol::EncodeReply(0, clear);
        // Wiped only after the reply has been built from it; OPENSSL_cleanse is not optimised away
        // as a plain memset on a dying buffer may be.
        OPENSSL_cleanse(clear.data(), clear.size());
        return reply;
      }
      case Op::kAuthenticate: {
        AccessCredentials credentials{r.tag, {}};
        credentials.samples.emplace_back();
        credentials.samples.back().type = r.number;
        credentials.samples.back().value = r.data;
        token.authenticate(r.mode, &credentials);
        return protocol::EncodeReply(0);
      }
      case Op::kChangePin: {
        AccessCredentials credentials{r.tag, {}};
        credentials.samples.emplace_back();
        credentials.samples.back().type = kPasswordSample;
        credentials.samples.back().value = r.data;
        const AclEntry entry{kPasswordSample, 0, {}, r.tag, ""};
        Sample newPin;
        newPin.type = kPasswordSample;
        newPin.value = r.second;
        // The edit points at the locals entry and newPin, which live only until this case ends.
        token.changeAcl(credentials, AclEdit{3, &entry, &newPin});
        return protocol::EncodeReply(0);
      }
      case Op::kPinStatus: {
        Bytes out;
        protocol::PutU32(out, token.pinStatus(static_cast<int32_t>(r.number)));
        return protocol::EncodeReply(0, out);
      }
      case Op::kIsLocked: {
        Bytes out;
        protocol::PutU32(out, token.isLocked() ? 1 : 0);
        return protocol::EncodeReply(0, out);
      }
    }
  } catch (const Security::CommonError& e) {
    // For example, status word 0x6983 maps to 32 and leaves kAuthenticate as 0x80011020, while a
    // full code such as kRecordNotFound passes unchanged.
    return protocol::EncodeReply(StatusOf(e, BaseOf(r.op)));
  } catch (...) {
    return protocol::EncodeReply(static_cast<int32_t>(cssm::kInternalError));
  }
  // Reached when the operation matches no case.
  return protocol::EncodeReply(static_cast<int32_t>(cssm::kInternalError));
}

const SecTokendCallbacks* DefaultCallbacks() {
  static const SecTokendCallbacks callbacks{11, 0, &Dispatch};
  return &callbacks;
}

const SecTokendSupport* DefaultSupport() {
  static const SecTokendSupport support{};
  return &support;
}

bool TokenNameAcceptable(const std::string& name) {
  auto endsWith = [&](const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    // The size test comes first, as the unsigned subtraction would wrap for a name shorter than
    // the suffix.
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (name.empty() || name.size() > 200 || name[0] == '.' || endsWith(".lock") || endsWith(".sock")) return false;
  // The cast keeps bytes from 0x80 up, negative where char is signed, from counting as control
  // characters, so UTF-8 names pass.
  for (char c : name)
    if (c == ' ' || c == '/' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace Tokend
