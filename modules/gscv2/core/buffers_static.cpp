// One item of a container's buffer pair: its stored form (flag byte and
// zlib), reading it from the whole buffers or from its own bytes of the value
// buffer (with the decoded-value cache), writing it, and the tag-buffer walks.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "tlfmt.h"

namespace tl::gsc {
namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint32_t kPlainLimit = 10;  // values up to this length are never compressed
constexpr uint8_t kAppTypePki = 4;
constexpr uint8_t kCertificateTag = 0x70;
// In a PKI container the flag byte of the certificate is not kept in front of the value but as an
// item of its own under this tag, with the rest under 0x70. Reading and writing must split and
// join the two in the same way.
constexpr uint8_t kCertificateFlagTag = 0x71;
// In a PKI container this item is stored as given, with no flag byte and no compression, so it
// must not go through DecodeStoredValue.
constexpr uint8_t kUnflaggedTag = 0x72;

bool IsPki(const CARD_URL& url) { return url.appType == kAppTypePki; }

// A whole buffer's data; retried once with the reported size.
int32_t ReadWhole(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, bool unchecked, WipedBytes* out) {
  // On entry to each read, length is the room in out, and after it the size needed. out is cut to
  // the real size only on success, so its contents mean nothing after an error.
  out->resize(kMaxBufferData);
  uint32_t length = kMaxBufferData;
  int32_t rc = ReadBufferOnCard(ctx, url, kind, out->data(), &length, 0, unchecked);
  if (rc == DRXCARD_BUFFERTOOSMALL) {
    out->resize(length);
    rc = ReadBufferOnCard(ctx, url, kind, out->data(), &length, 0, unchecked);
  }
  if (rc != 0) return rc;
  out->resize(length);
  return 0;
}

// The data behind its 2-byte little-endian length, as the pair functions
// take it.
void WithPrefix(const WipedBytes& data, size_t spare, WipedBytes* out) {
  // spare adds zeroed room at the end for entries to be added, and the prefix does not count it.
  // With 20 data bytes and spare 8 the result has 30 bytes and starts with 14 00.
  out->resize(data.size() + 2 + spare);
  (*out)[0] = static_cast<uint8_t>(data.size());
  (*out)[1] = static_cast<uint8_t>(data.size() >> 8);
  if (!data.empty()) std::memcpy(out->data() + 2, data.data(), data.size());
}

// Common ending of the reads: a null out gives the size alone, and too little room gives the size
// needed along with the error. *length is set on each path.
int32_t CopyOut(const uint8_t* value, uint32_t size, uint8_t* out, uint32_t* length) {
  if (out != nullptr && *length < size) {
    *length = size;
    return DRXCARD_BUFFERTOOSMALL;
  }
  if (out != nullptr && size > 0) std::memcpy(out, value, size);
  *length = size;
  return 0;
}

// Where a decoded value is cached: the login data (right 206), the card
// data (200), else only the call's local copy.
enum class DecodedHome { kCard, kLogin, kLocal };
// Any right other than 200 and 206 keeps the value out of the daemon's cache, so it lasts no
// longer than the call's local copy.
DecodedHome HomeOf(int32_t valueRight) {
  if (valueRight == 200) return DecodedHome::kCard;
  if (valueRight == 206) return DecodedHome::kLogin;
  return DecodedHome::kLocal;
}

// Returns false for a miss, and an empty item is a miss too, since DropItem clears items by
// writing them empty.
bool GetDecoded(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, DecodedHome home, WipedBytes* out) {
  const uint32_t sub = static_cast<uint32_t>(tag) * 0x100;
  if (home == DecodedHome::kLocal) {
    LocalCache* local = CurrentLocalCache();
    if (local == nullptr) return false;
    uint8_t key[9];
    const uint32_t keyLength = CardURLKey(url, true, key);
    // The local copy has one fixed slot, filed as kCardData, whatever the read right was.
    // SetDecoded uses the same slot, and DropDecodedValues reaches it because it drops that kind
    // as well.
    const auto* item = GetLocalCacheItem(local, key, keyLength, kDecodedValueBase, sub, kCardData);
    if (item == nullptr || item->empty()) return false;
    out->assign(item->data(), item->size());
    return true;
  }
  // Room for the largest inflated value and for the two bytes that ReadStaticValue may put in
  // front of an item.
  out->resize(kMaxInflated + 2);
  uint32_t length = static_cast<uint32_t>(out->size());
  const CacheKind kind = home == DecodedHome::kLogin ? kLoginData : kCardData;
  if (GetCacheCardURLData(ctx, url, true, kDecodedValueBase, sub, kind, out->data(), &length) != 0 || length == 0) {
    return false;
  }
  out->resize(length);
  return true;
}

void SetDecoded(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, DecodedHome home, const WipedBytes& value) {
  const uint32_t sub = static_cast<uint32_t>(tag) * 0x100;
  // An empty item would read back as a miss, so storing one would gain nothing.
  if (value.empty()) return;
  if (home == DecodedHome::kLocal) {
    if (LocalCache* local = CurrentLocalCache()) {
      uint8_t key[9];
      const uint32_t keyLength = CardURLKey(url, true, key);
      (void)SetLocalCacheItem(local, key, keyLength, kDecodedValueBase, sub, kCardData, value.data(),
                              static_cast<uint32_t>(value.size()));
    }
    return;
  }
  const CacheKind kind = home == DecodedHome::kLogin ? kLoginData : kCardData;
  (void)SetCacheCardURLData(ctx, url, true, kDecodedValueBase, sub, kind, value.data(),
                            static_cast<uint32_t>(value.size()));
}

int32_t ValueReadRight(DRXCARDContext* ctx, const CARD_URL& url, int32_t* right) {
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  return GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandReadValues, right);
}

// Looks a value up in the pair (both with their prefix), into out.
int LookUp(uint8_t tag, const WipedBytes& t, const WipedBytes& v, uint32_t room, WipedBytes* out) {
  // out is first sized to room and cut to the value's length only when the lookup succeeds. The
  // caller must therefore check the result before it uses out. room has to fit in 16 bits, as the
  // length passed on does.
  out->resize(room);
  uint16_t length = static_cast<uint16_t>(room);
  const int rc = TLFMTGetBufferEx(&tag, 1, out->data(), &length, t.data(), static_cast<uint16_t>(t.size()), v.data(),
                                  static_cast<uint16_t>(v.size()));
  if (rc == TLFMT_OK) out->resize(length);
  return rc;
}

}  // namespace

// The stored form is a flag byte, 1 for zlib and 0 for plain, and then the bytes. 10 bytes are
// stored plain as 11. 1000 bytes that pack to 600 are stored as 601, and if they packed to more
// than 1000 they would be stored plain as 1001.
int32_t EncodeStoredValue(const uint8_t* data, uint32_t length, WipedBytes* out) {
  if (length > 0 && data == nullptr) return DRXCARD_BADPARAM;
  if (length > kPlainLimit) {
    // compressBound gives the largest size the output can have, so compress does not fail for lack
    // of room even when the data does not shrink.
    uLongf packed = compressBound(length);
    WipedBytes z(packed);
    if (compress(z.data(), &packed, data, length) != Z_OK) return DRXCARD_COMPRESSIONERROR;
    if (packed <= length) {
      out->resize(packed + 1);
      (*out)[0] = 1;
      std::memcpy(out->data() + 1, z.data(), packed);
      return 0;
    }
  }
  out->resize(static_cast<size_t>(length) + 1);
  (*out)[0] = 0;
  if (length > 0) std::memcpy(out->data() + 1, data, length);
  return 0;
}

// Undoes EncodeStoredValue. Only flag 1 means zlib; any other first byte is dropped and the rest
// returned as plain data. An item of the flag byte alone, if not 1, gives an empty value.
int32_t DecodeStoredValue(const uint8_t* item, uint32_t length, WipedBytes* out) {
  if (length == 0 || item == nullptr) {
    out->resize(0);
    return 0;
  }
  if (item[0] != 1) {
    out->assign(item + 1, length - 1);
    return 0;
  }
  out->resize(kMaxInflated);
  // The limit on the inflated size: uncompress fails rather than write past it, and the caller
  // gets DRXCARD_COMPRESSIONERROR with out empty.
  uLongf inflated = kMaxInflated;
  if (uncompress(out->data(), &inflated, item + 1, length - 1) != Z_OK) {
    out->resize(0);
    return DRXCARD_COMPRESSIONERROR;
  }
  out->resize(inflated);
  return 0;
}

int32_t ReadStaticBuffer(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, uint8_t* out, uint32_t* length,
                         bool raw) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  WipedBytes tags, values;
  if (int32_t rc = ReadWhole(ctx, url, kTagBuffer, raw, &tags); rc != 0) return rc;
  // An empty tag buffer means that the item does not exist. An empty value buffer is different: it
  // gives length 0 and success, before the tag is looked up.
  if (tags.empty()) return DRXCARD_UNKNOWNCREDID;
  if (int32_t rc = ReadWhole(ctx, url, kValueBuffer, raw, &values); rc != 0) return rc;
  if (values.empty()) {
    *length = 0;
    return 0;
  }
  WipedBytes t, v;
  WithPrefix(tags, 0, &t);
  WithPrefix(values, 0, &v);
  WipedBytes item;
  if (!raw && IsPki(url) && tag == kCertificateTag) {
    WipedBytes flag;
    // The certificate is joined again from two items: the flag byte from tag 0x71 goes in front of
    // the bytes from tag 0x70, which restores the form DecodeStoredValue expects. A raw read skips
    // this and returns the 0x70 item alone.
    if (int rc = LookUp(kCertificateFlagTag, t, v, kMaxInflated, &flag); rc != TLFMT_OK) return TLVGetReturnCode(rc);
    if (flag.size() != 1) {
      *length = 0;
      return 0;
    }
    WipedBytes cert;
    // One byte less than the usual room, so that the item with the flag in front still fits
    // kMaxInflated.
    if (int rc = LookUp(kCertificateTag, t, v, kMaxInflated - 1, &cert); rc != TLFMT_OK) return TLVGetReturnCode(rc);
    item.resize(cert.size() + 1);
    item[0] = flag[0];
    if (!cert.empty()) std::memcpy(item.data() + 1, cert.data(), cert.size());
  } else if (int rc = LookUp(tag, t, v, kMaxInflated, &item); rc != TLFMT_OK) {
    return TLVGetReturnCode(rc);
  }
  if (item.empty()) {
    *length = 0;
    return 0;
  }
  if (raw || (IsPki(url) && tag == kUnflaggedTag)) {
    return CopyOut(item.data(), static_cast<uint32_t>(item.size()), out, length);
  }
  WipedBytes decoded;
  if (int32_t rc = DecodeStoredValue(item.data(), static_cast<uint32_t>(item.size()), &decoded); rc != 0) return rc;
  return CopyOut(decoded.data(), static_cast<uint32_t>(decoded.size()), out, length);
}

// Changes one item in memory copies of both buffers and writes back only from the first changed
// byte on. The sizes are checked before the first write, so a change that does not fit leaves the
// card as it was.
int32_t UpdateStaticBuffer(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, const uint8_t* data,
                           uint32_t length, int mode, bool raw) {
  if (ctx == nullptr) return DRXCARD_BADPARAM;
  ContainerProps props;
  if (int32_t rc = ReadContainerProps(ctx, url, &props); rc != 0) return rc;
  WipedBytes tags, values;
  if (int32_t rc = ReadWhole(ctx, url, kTagBuffer, raw, &tags); rc != 0) return rc;
  if (int32_t rc = ReadWhole(ctx, url, kValueBuffer, raw, &values); rc != 0) return rc;

  // Without a value prepared stays empty, and the pair functions get a null pointer with length 0;
  // mode then tells them what is to be done.
  const bool hasValue = length > 0 && data != nullptr;
  WipedBytes prepared;
  if (hasValue) {
    if (raw || (IsPki(url) && tag == kUnflaggedTag)) {
      prepared.assign(data, length);
    } else if (int32_t rc = EncodeStoredValue(data, length, &prepared); rc != 0) {
      return rc;
    }
  }
  // The pair functions take lengths of 16 bits, so this must hold before the casts below.
  if (prepared.size() > 0xFFFF) return DRXCARD_NOMORESPACE;

  // Room for the added entries (two at most, 4 bytes each) and the value.
  WipedBytes t, v;
  WithPrefix(tags, 8, &t);
  WithPrefix(values, prepared.size(), &v);
  if (t.size() > 0xFFFF || v.size() > 0xFFFF) return DRXCARD_NOMORESPACE;
  // These are the bytes in use, while t.size() and v.size() are the room. With 20 bytes of tag
  // data tLength starts at 22 and the room is 30. Each append moves the lengths on.
  uint16_t tLength = static_cast<uint16_t>(tags.size() + 2);
  uint16_t vLength = static_cast<uint16_t>(values.size() + 2);
  // 0xFFFF means that nothing has changed yet. As the minimum is taken over up to two appends, the
  // write later starts at the lowest changed offset.
  uint16_t tFirst = 0xFFFF, vFirst = 0xFFFF;
  bool changed = false;
  auto apply = [&](uint8_t itemTag, const uint8_t* value, uint16_t valueLength) -> int {
    uint16_t entryOffset = 0xFFFF, valueOffset = 0xFFFF;
    const int rc = TLFMTAppendBufferEx(&itemTag, 1, value, valueLength, t.data(), &tLength,
                                       static_cast<uint16_t>(t.size()), v.data(), &vLength,
                                       static_cast<uint16_t>(v.size()), &entryOffset, &valueOffset, mode);
    if (rc == TLFMT_OK) {
      changed = true;
      tFirst = std::min(tFirst, entryOffset);
      vFirst = std::min(vFirst, valueOffset);
    }
    return rc;
  };
  int rc = TLFMT_OK;
  std::vector<uint8_t> written;
  if (!raw && IsPki(url) && tag == kCertificateTag) {
    written = {kCertificateFlagTag, kCertificateTag};
    const uint8_t* rest = prepared.empty() ? nullptr : prepared.data() + 1;
    const uint16_t restLength = prepared.empty() ? 0 : static_cast<uint16_t>(prepared.size() - 1);
    // The flag byte goes in before the rest of the certificate. Keep this order: ReadStaticValue
    // fetches both in one read and needs the certificate to begin right behind its flag.
    rc = apply(kCertificateFlagTag, prepared.empty() ? nullptr : prepared.data(), prepared.empty() ? 0 : 1);
    // An absent flag item does not stop the work, so a certificate without one can still be
    // removed.
    if (rc == TLFMT_OK || rc == TLFMT_TAG_ABSENT) {
      const int second = apply(kCertificateTag, rest, restLength);
      // If the flag item was changed and the certificate item was absent, the call still counts as
      // done, because there is a change to write. In the other cases the second result decides.
      rc = (rc == TLFMT_OK && second == TLFMT_TAG_ABSENT) ? TLFMT_OK : second;
    }
  } else {
    written = {tag};
    rc = apply(tag, prepared.empty() ? nullptr : prepared.data(), static_cast<uint16_t>(prepared.size()));
  }
  // Nothing was touched, so nothing is written. Removing an item that is not there is a success,
  // except for raw callers, who are told that it is unknown.
  if (rc == TLFMT_TAG_ABSENT && !changed) {
    if (mode == TLFMT_MODE_REMOVE && !raw) return 0;
    return DRXCARD_UNKNOWNCREDID;
  }
  if (rc != TLFMT_OK) return TLVGetReturnCode(rc);
  // Both sides of the comparison count the 2-byte prefix.
  if (tLength > props.tagSize || vLength > props.valueSize) return DRXCARD_NOMORESPACE;

  // The pair functions count offsets from the prefix, while UpdateBufferOnCard counts from the
  // first data byte: an entry at 22 becomes 20. A value still at 0xFFFF becomes 0xFFFD, which
  // UpdateBufferOnCard limits to the data length, so that only the prefix is sent.
  const uint32_t tStart = tFirst >= 2 ? tFirst - 2u : 0u;
  const uint32_t vStart = vFirst >= 2 ? vFirst - 2u : 0u;
  int32_t result = UpdateBufferOnCard(ctx, url, kTagBuffer, t.data() + 2, tLength - 2u, tStart, raw);
  // The value buffer is written only after the tag buffer succeeded.
  if (result == 0) result = UpdateBufferOnCard(ctx, url, kValueBuffer, v.data() + 2, vLength - 2u, vStart, raw);
  // Whatever the outcome, a decoded value cached for the item is stale now.
  DropDecodedValues(ctx, url, written.data(), static_cast<uint32_t>(written.size()));
  return result;
}

// Unlike ReadStaticBuffer, this asks for only the item's own bytes of the value buffer, at the
// place given by the tag buffer, and keeps the decoded result for the next call.
int32_t ReadStaticValue(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, uint8_t* out, uint32_t* length,
                        bool raw) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  int32_t right = 201;
  if (int32_t rc = ValueReadRight(ctx, url, &right); rc != 0) return rc;
  if (right == 201) return DRXCARD_UNKNOWNATT;
  const DecodedHome home = HomeOf(right);
  {
    WipedBytes cached;
    // The cached value is tried before the tag buffer, so a hit needs neither buffer.
    if (GetDecoded(ctx, url, tag, home, &cached)) {
      return CopyOut(cached.data(), static_cast<uint32_t>(cached.size()), out, length);
    }
  }
  WipedBytes tags;
  if (int32_t rc = ReadWhole(ctx, url, kTagBuffer, raw, &tags); rc != 0) return rc;
  if (tags.empty()) return DRXCARD_UNKNOWNCREDID;
  WipedBytes t;
  WithPrefix(tags, 0, &t);
  const uint16_t tLength = static_cast<uint16_t>(t.size());
  uint16_t offset = 0, size = 0;
  uint32_t rangeOffset = 0, rangeLength = 0;
  if (!raw && IsPki(url) && tag == kCertificateTag) {
    uint16_t flagOffset = 0, flagSize = 0;
    const uint8_t flagTag = kCertificateFlagTag;
    if (int rc = TLFMTGetValueInfo(&flagTag, 1, t.data(), tLength, &flagOffset, &flagSize); rc != TLFMT_OK) {
      return TLVGetReturnCode(rc);
    }
    if (int rc = TLFMTGetValueInfo(&tag, 1, t.data(), tLength, &offset, &size); rc != TLFMT_OK) {
      return TLVGetReturnCode(rc);
    }
    // One read can cover both items only if the flag is a single byte and the certificate follows
    // it directly. Otherwise the value is reported as empty.
    if (flagSize != 1 || offset != flagOffset + 1) {
      *length = 0;
      return 0;
    }
    rangeOffset = flagOffset;
    // The range starts at the flag and takes in both items. With the flag at 102 and a certificate
    // of 800 bytes at 103, 801 bytes are read from 102, and the result has the flag in front as
    // DecodeStoredValue needs it.
    rangeLength = static_cast<uint32_t>(size) + 1;
  } else {
    if (int rc = TLFMTGetValueInfo(&tag, 1, t.data(), tLength, &offset, &size); rc != TLFMT_OK) {
      return TLVGetReturnCode(rc);
    }
    rangeOffset = offset;
    rangeLength = size;
  }
  if (rangeLength == 0) {
    *length = 0;
    return 0;
  }
  WipedBytes item(rangeLength);
  // For a part, ReadBufferOnCard takes *length as the exact number of bytes wanted, and its start
  // counts the buffer's 2-byte prefix.
  uint32_t got = rangeLength;
  if (int32_t rc = ReadBufferOnCard(ctx, url, kValueBuffer, item.data(), &got, rangeOffset, raw); rc != 0) return rc;
  WipedBytes decoded;
  if (raw) {
    decoded.assign(item.data(), item.size());
  } else if (IsPki(url) && tag == kUnflaggedTag) {
    // An item that starts with 01 or 02 is returned unchanged, and any other gets 01 01 in front.
    // So 30 82 becomes 01 01 30 82, while 01 05 stays as it is. item[0] exists because an empty
    // range has returned above.
    const bool prefixed = item[0] == 0x00 || item[0] > 0x02;
    decoded.resize(item.size() + (prefixed ? 2 : 0));
    size_t at = 0;
    if (prefixed) {
      decoded[0] = 0x01;
      decoded[1] = 0x01;
      at = 2;
    }
    std::memcpy(decoded.data() + at, item.data(), item.size());
  } else if (int32_t rc = DecodeStoredValue(item.data(), static_cast<uint32_t>(item.size()), &decoded); rc != 0) {
    return rc;
  }
  // Stored before the copy to the caller, so a call that only asks for the size, or has too little
  // room, already fills the cache for the next one.
  SetDecoded(ctx, url, tag, home, decoded);
  return CopyOut(decoded.data(), static_cast<uint32_t>(decoded.size()), out, length);
}

int32_t CheckTagPresence(DRXCARDContext* ctx, const CARD_URL& url, uint8_t tag, uint32_t* flag) {
  if (ctx == nullptr || flag == nullptr) return DRXCARD_BADPARAM;
  *flag = 0;
  WipedBytes tags;
  if (int32_t rc = ReadWhole(ctx, url, kTagBuffer, false, &tags); rc != 0) return rc;
  std::vector<uint8_t> listed;
  (void)ListTags(tags.data(), static_cast<uint32_t>(tags.size()), &listed);
  // If the tag buffer ends in a cut-off entry, only the tags before it are searched.
  if (std::find(listed.begin(), listed.end(), tag) != listed.end()) *flag = 1;
  return 0;
}

// *tag is the base on entry and the free tag on success. Its low four bits should be clear, or the
// candidates would repeat.
int32_t GetStaticCredentialFreeCounter(DRXCARDContext* ctx, const CARD_URL& url, uint8_t* tag) {
  if (ctx == nullptr || tag == nullptr) return DRXCARD_BADPARAM;
  WipedBytes tags;
  if (int32_t rc = ReadWhole(ctx, url, kTagBuffer, false, &tags); rc != 0) return rc;
  std::vector<uint8_t> listed;
  (void)ListTags(tags.data(), static_cast<uint32_t>(tags.size()), &listed);
  for (uint8_t n = 1; n <= 15; ++n) {
    // The number is put into the low four bits: with base 0x10 and tags 0x11 and 0x12 in use, the
    // result is 0x13. The base itself is not tried, and when all 15 are taken *tag stays
    // unchanged.
    const uint8_t candidate = static_cast<uint8_t>(*tag | n);
    if (std::find(listed.begin(), listed.end(), candidate) == listed.end()) {
      *tag = candidate;
      return 0;
    }
  }
  return DRXCARD_NOMOREID;
}

// Asks the card directly and not through the cached properties, so the counter is the current one.
// The container must be selected first.
int32_t ReadCounter(DRXCARDContext* ctx, const CARD_URL& url, uint8_t* out, uint32_t* length) {
  if (ctx == nullptr || length == nullptr) return DRXCARD_BADPARAM;
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  ApduBuffers b;
  const uint8_t ski = 0x52;
  Template t = kGetProperties;
  t.p1 = 0x02;
  (void)b.Build(t, 1, &ski, 1);
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  if (b.Sw() != kSwOk) {
    // 61 xx says that xx bytes wait to be fetched with GET RESPONSE, and 6C xx that the command
    // must be repeated with xx as the expected length. One such follow-up is made; after it
    // anything but 9000 is an error.
    const uint8_t sw1 = b.ans[b.ansLength - 2];
    const uint8_t xx = b.ans[b.ansLength - 1];
    if (sw1 == 0x61) {
      (void)b.Build(kGetResponse, xx, nullptr, 0);
    } else if (sw1 == 0x6C) {
      (void)b.Build(t, 1, &ski, 1);
      b.cmd[b.cmdLength++] = xx;  // the same six bytes and the length the card asks for
    } else {
      return STATUSGetReturnCode(b.Sw());
    }
    // The first exchange left the size of its answer here, so the full room has to be set again.
    b.ansLength = kApduBufferSize;
    if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
    if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
    if (b.Sw() != kSwOk) return STATUSGetReturnCode(b.Sw());
  }
  // The status word is cut off, so the walk sees only whole items. Its bounds test works as in
  // SetCardURLKeyUsed.
  const uint32_t itemsLength = b.ansLength - 2;
  for (uint32_t pos = 0; pos + 2 <= itemsLength;) {
    const uint32_t n = b.ans[pos + 1];
    if (n > itemsLength - pos - 2) break;
    const uint8_t* object = b.ans + pos + 2;
    const uint8_t* oid = nullptr;
    const uint8_t* info = nullptr;
    uint32_t oidLength = 0, infoLength = 0;
    if (b.ans[pos] == 0x52 && FindPropertiesItem(object, n, 0x41, &oid, &oidLength) && oidLength == 2 &&
        std::memcmp(oid, url.objectId, 2) == 0 && FindPropertiesItem(object, n, 0x44, &info, &infoLength)) {
      // Seven bytes are the three in front of the counter and its four: bytes 3 to 6 are returned.
      if (infoLength < 7) return DRXCARD_CORRUPTEDCARD;
      return AnswerBytes(info + 3, 4, out, length);
    }
    pos += 2 + n;
  }
  return 0;
}

}  // namespace tl::gsc
