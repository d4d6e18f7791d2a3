// Tag and value buffers of a container on the card: READ BUFFER and UPDATE
// BUFFER in blocks, with the whole buffers cached in the card-data cache, and
// the container properties these need (buffer sizes, key size and presence).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "gscv2access.h"
#include "gscv2buffers.h"
#include "gscv2rsa.h"

namespace tl::gsc {

// ---- WipedBytes ---------------------------------------------------------------

void WipedBytes::Wipe() {
  // Overwrites the bytes in place and leaves the size as it is. resize and assign rely on this to
  // clear a block before the vector gives it up or reuses it.
  WipeSecret(bytes_.data(), bytes_.size());
}

// Shrinking works in place, growing moves to a new block. New bytes are zero, and the bytes kept
// stay at the front.
void WipedBytes::resize(size_t n) {
  if (n <= bytes_.size()) {
    // The tail has to be cleared while it still counts as part of the vector: after
    // bytes_.resize(n) it lies outside size(), so a later Wipe() would miss it.
    if (n < bytes_.size()) OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
    bytes_.resize(n);
    return;
  }
  // A plain vector resize may move the data and free the old block with its contents still in it.
  // So the bytes are copied to a new block by hand, and the old block is wiped before it is
  // released.
  std::vector<uint8_t> grown(n, 0);
  if (!bytes_.empty()) std::memcpy(grown.data(), bytes_.data(), bytes_.size());
  Wipe();
  // After the swap, grown owns the old, already wiped block and frees it at the end of the
  // function.
  bytes_.swap(grown);
}

// The old contents are wiped before the copy, so p must not point into this object's own bytes.
// With n equal to 0, p is not read and may be null.
void WipedBytes::assign(const uint8_t* p, size_t n) {
  Wipe();
  bytes_.clear();
  resize(n);
  if (n != 0) std::memcpy(bytes_.data(), p, n);
}

namespace {

constexpr uint16_t kSwOk = 0x9000;
// Indexed by buffer kind: kTagBuffer and kValueBuffer pick entries 1 and 2, and entry 0 is a
// filler. The functions below check kind before they index.
constexpr uint32_t kSubBufferOf[3] = {0, kSubTagBuffer, kSubValueBuffer};
constexpr uint32_t kPropertiesRoom = kApduBufferSize;

}  // namespace

int32_t ReadContainerProps(DRXCARDContext* ctx, const CARD_URL& url, ContainerProps* out) {
  if (ctx == nullptr || out == nullptr) return DRXCARD_BADPARAM;
  CardURLPropertyOutputs want;
  want.keySize = &out->keySize;
  want.keyPresent = &out->keyPresent;
  want.tagBufferSize = &out->tagSize;
  want.valueBufferSize = &out->valueSize;
  return GetProperties(ctx, url, want);
}

// Patches the cached properties answer so that it shows the new key state without asking the card
// again. It is best effort: with no context, no cached answer or no matching object it still
// returns 0.
int32_t SetCardURLKeyUsed(DRXCARDContext* ctx, const CARD_URL& url, uint8_t present) {
  if (ctx == nullptr) return 0;
  uint8_t answer[kPropertiesRoom];
  uint32_t length = sizeof answer;
  if (GetCacheCardURLData(ctx, url, false, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, answer, &length) != 0 ||
      length < 2) {
    return 0;
  }
  // Items up to the status word, which is walked as one more item.
  for (uint32_t pos = 0; pos + 2 <= length;) {
    const uint8_t tag = answer[pos];
    const uint32_t n = answer[pos + 1];
    // The loop condition guarantees pos + 2 <= length, so the subtraction cannot wrap. An item
    // that claims more bytes than are left ends the walk. A closing 90 00 reads as tag 0x90 with
    // length 0 and ends it normally.
    if (n > length - pos - 2) break;
    if (tag == 0x51 || tag == 0x52) {
      uint8_t* object = answer + pos + 2;
      const uint8_t* oid = nullptr;
      uint32_t oidLength = 0;
      // Only the object whose item 0x41 equals the container's two-byte object id is patched; the
      // others go back to the cache unchanged.
      if (FindPropertiesItem(object, n, 0x41, &oid, &oidLength) && oidLength == 2 &&
          std::memcmp(oid, url.objectId, 2) == 0) {
        const uint8_t* key = nullptr;
        uint32_t keyLength = 0;
        // The key item is 0x43 inside a 0x51 object and 0x44 inside a 0x52 object. At least three
        // bytes are required because the third one is overwritten.
        if (FindPropertiesItem(object, n, tag == 0x51 ? 0x43 : 0x44, &key, &keyLength) && keyLength >= 3) {
          // key is a const pointer into answer, so its distance from object is used to write
          // through the mutable buffer. If key is object + 6, the byte changed is object[8].
          object[key - object + 2] = present;
        }
      }
    }
    pos += 2 + n;
  }
  (void)SetCacheCardURLData(ctx, url, false, CACHE_ID_APPLET_DATA, kSubProperties, kCardData, answer, length);
  return 0;
}

// ---- buffers ------------------------------------------------------------------

namespace {

// 201 is the value in force when a right could not be read. As it is not 200, BufferCacheKind then
// picks the login data.
struct BufferRights {
  int32_t tagRead = 201;
  int32_t valueRead = 201;
};

// Asks for both rights under the same ACA applet id. The first failure ends it, and the rights not
// yet read keep their default.
int32_t ReadRights(DRXCARDContext* ctx, const CARD_URL& url, BufferRights* rights) {
  uint8_t aca[16];
  uint32_t acaLength = sizeof aca;
  if (int32_t rc = GetACAAppletAid(ctx, aca, &acaLength); rc != 0) return rc;
  if (int32_t rc = GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandReadTags, &rights->tagRead); rc != 0) {
    return rc;
  }
  return GetCardURLAPDUAccessRight(ctx, aca, acaLength, url, kCommandReadValues, &rights->valueRead);
}

// A buffer with read right 200 is cached as card data, one with any other right as login data. The
// two buffers are judged apart: with tagRead 200 and valueRead 206, tags go to the card data and
// values to the login data. Readers and writers must both choose through this rule, or they would
// miss each other's items.
CacheKind BufferCacheKind(const BufferRights& rights, uint8_t kind) {
  return (kind == kTagBuffer ? rights.tagRead : rights.valueRead) == 200 ? kCardData : kLoginData;
}

// Data bytes per UPDATE BUFFER: the update block size less the kind byte; a
// size that leaves no data byte counts as the default.
uint32_t UpdateChunk(const DRXCARDContext* ctx) {
  uint32_t size = ctx->profile[kUpdateBlockSize];
  if (size < 2) size = kDefaultUpdateBlockSize;
  return size - 1;
}

// Sends one block. offset counts from the start of the buffer on the card, its 2-byte length
// included, and is split over P1 and P2: 0x0105 gives P1 0x01 and P2 0x05. The body is the kind
// byte followed by the n data bytes.
int32_t UpdateBlock(DRXCARDContext* ctx, uint8_t kind, uint32_t offset, const uint8_t* data, uint32_t n) {
  ApduBuffers b;
  Template t = kUpdateBuffer;
  t.p1 = static_cast<uint8_t>(offset >> 8);
  t.p2 = static_cast<uint8_t>(offset);
  uint8_t body[256];
  body[0] = kind;
  std::memcpy(body + 1, data, n);
  // The result is kept in a variable so that body, which may hold secret values, is cleared on the
  // failure path as well.
  const bool built = b.Build(t, static_cast<uint8_t>(n + 1), body, n + 1);
  OPENSSL_cleanse(body, sizeof body);
  if (!built) return DRXCARD_BADPARAM;
  // ansLength is the room on the way in and the answer's size on the way out, so it must be set
  // before the call.
  b.ansLength = kApduBufferSize;
  if (int32_t rc = SendApdu(ctx, b.cmd, b.cmdLength, b.ans, &b.ansLength); rc != 0) return rc;
  // An answer without a full status word must be caught here, before Sw() reads its last two
  // bytes.
  if (b.ansLength < 2) return DRXCARD_COMMUNICATIONERROR;
  return b.Sw() == kSwOk ? 0 : STATUSGetReturnCode(b.Sw());
}

// Writes an empty item where one is held: in the daemon under that handle
// (without adding a directory entry) and in the call's local copy.
void DropItem(DRXCARDContext* ctx, const CARD_URL& url, uint32_t base, uint32_t subId, CacheKind kind) {
  static const uint8_t kNothing = 0;
  if (IsCacheCardURLDataPresent(ctx, url, true, base, subId, kind) == 0) {
    (void)SetCacheCardURLData(ctx, url, true, base, subId, kind, &kNothing, 0);
  }
  // The local copy is searched apart from the daemon, because an item may be held in one and not
  // in the other.
  if (LocalCache* local = CurrentLocalCache()) {
    uint8_t key[9];
    const uint32_t keyLength = CardURLKey(url, true, key);
    if (GetLocalCacheItem(local, key, keyLength, base, subId, kind) != nullptr) {
      (void)SetLocalCacheItem(local, key, keyLength, base, subId, kind, &kNothing, 0);
    }
  }
}

}  // namespace

// An entry takes two bytes, tag and length, or four when the length byte is 0xFF and two more
// bytes follow it. For 70 05 71 FF 00 01 the steps are 2 and 4, and the list is 70, 71. Duplicates
// are kept. On a cut-off entry the result is false, but the tags before it stay in the list, and
// callers that ignore the result work with those.
bool ListTags(const uint8_t* data, uint32_t length, std::vector<uint8_t>* tags) {
  tags->clear();
  for (uint32_t pos = 0; pos < length;) {
    if (length - pos < 2) return false;
    uint32_t step = 2;
    if (data[pos + 1] == 0xFF) {
      if (length - pos < 4) return false;
      step = 4;
    }
    tags->push_back(data[pos]);
    pos += step;
  }
  return true;
}

// Clears the decoded copies that ReadStaticValue keeps for these tags. The sub id must be formed
// as in GetDecoded and SetDecoded: tag 0x70 gives 0x7000. Both cache kinds are cleared, so it does
// not matter under which read right a value was stored.
void DropDecodedValues(DRXCARDContext* ctx, const CARD_URL& url, const uint8_t* tags, uint32_t count) {
  if (ctx == nullptr || tags == nullptr) return;
  // Sorting and removing duplicates means each tag costs one pair of drops, however often the
  // caller listed it.
  std::vector<uint8_t> unique(tags, tags + count);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (uint8_t tag : unique) {
    const uint32_t sub = static_cast<uint32_t>(tag) * 0x100;
    DropItem(ctx, url, kDecodedValueBase, sub, kCardData);
    DropItem(ctx, url, kDecodedValueBase, sub, kLoginData);
  }
}

void DropBufferCache(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, const uint8_t* extraTags,
                     uint32_t extraCount) {
  // Also needed when only the value buffer changes, because decoded values come from both buffers.
  // If the rights cannot be read, the defaults stand and the tag list is looked for in the login
  // data.
  if (ctx == nullptr || (kind != kTagBuffer && kind != kValueBuffer)) return;
  BufferRights rights;
  (void)ReadRights(ctx, url, &rights);
  // The decoded values of every listed tag, read from the cached tag buffer
  // before anything is dropped.
  std::vector<uint8_t> tags(extraTags, extraTags + extraCount);
  {
    WipedBytes cached(kMaxBufferData);
    uint32_t length = kMaxBufferData;
    if (GetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubTagBuffer, BufferCacheKind(rights, kTagBuffer),
                            cached.data(), &length) == 0) {
      std::vector<uint8_t> listed;
      (void)ListTags(cached.data(), length, &listed);
      // The caller's extra tags and the cached ones are joined: after a failed tag write the new
      // list may name tags that the cached one lacks.
      tags.insert(tags.end(), listed.begin(), listed.end());
    }
  }
  DropDecodedValues(ctx, url, tags.data(), static_cast<uint32_t>(tags.size()));
  // Both kinds are dropped, as a copy could have been stored under another read right than the
  // present one.
  DropItem(ctx, url, CACHE_ID_APPLET_DATA, kSubBufferOf[kind], kCardData);
  DropItem(ctx, url, CACHE_ID_APPLET_DATA, kSubBufferOf[kind], kLoginData);
}

// start 0 reads the whole data, without its length prefix, and *length is the room in out.
// Otherwise start is an offset on the card that counts the 2-byte prefix, and *length is the exact
// number of bytes wanted. In whole mode out may be null, which returns the size alone.
int32_t ReadBufferOnCard(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, uint8_t* out, uint32_t* length,
                         uint32_t start, bool unchecked) {
  if (ctx == nullptr || length == nullptr || (kind != kTagBuffer && kind != kValueBuffer)) return DRXCARD_BADPARAM;
  // Data begins at offset 2, so a part cannot start at 1, and a part needs somewhere to go.
  if (start != 0 && (start < 2 || out == nullptr)) return DRXCARD_BADPARAM;
  BufferRights rights;
  if (int32_t rc = ReadRights(ctx, url, &rights); rc != 0) return rc;
  ContainerProps props;
  if (int32_t rc = ReadContainerProps(ctx, url, &props); rc != 0) return rc;
  const uint32_t size = kind == kTagBuffer ? props.tagSize : props.valueSize;
  const CacheKind cacheKind = BufferCacheKind(rights, kind);
  const int32_t right = kind == kTagBuffer ? rights.tagRead : rights.valueRead;

  {
    WipedBytes cached(kMaxBufferData);
    uint32_t cachedLength = kMaxBufferData;
    // A cached item of length 0 counts as a miss, because DropItem clears an item by writing it
    // empty. A buffer that really is empty is therefore read from the card again.
    if (GetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubBufferOf[kind], cacheKind, cached.data(),
                            &cachedLength) == 0 &&
        cachedLength > 0) {
      if (start == 0) {
        if (out != nullptr && *length < cachedLength) {
          *length = cachedLength;
          return DRXCARD_BUFFERTOOSMALL;
        }
        *length = cachedLength;
        if (out != nullptr) std::memcpy(out, cached.data(), cachedLength);
        return 0;
      }
      // A part of the cached copy: it must lie wholly inside it.
      const uint32_t from = start - 2;
      // The cached copy has no prefix, hence start - 2. With 50 bytes cached and start 12, from is
      // 10 and at most 40 bytes may be asked for. The first test keeps the subtraction in the
      // second from wrapping.
      if (from > cachedLength || *length > cachedLength - from) return DRXCARD_BADPARAM;
      std::memcpy(out, cached.data() + from, *length);
      return 0;
    }
  }

  // The block reads below address the selected container; a cache hit has returned before this
  // point.
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;
  uint32_t want = 0;
  uint32_t first = 2;
  if (start == 0) {
    // Rights 202 and 204 are refused before any block is read, unless the caller passes unchecked.
    if (!unchecked && (right == 202 || right == 204)) return DRXCARD_ACCESSDENIED;
    uint8_t prefix[2];
    if (int32_t rc = ReadBufferBlock(ctx, kind, 0, 2, prefix); rc != 0) return rc;
    // The prefix is little-endian: 2C 01 gives 0x012C, which is 300 data bytes.
    want = static_cast<uint32_t>(prefix[0] | prefix[1] << 8);
    if (want > size) {
      *length = size;
      return DRXCARD_BUFFERTOOSMALL;
    }
  } else {
    want = *length;
    first = start;
    // The part must lie inside the buffer the properties describe.
    if (start > size || want > size - start) return DRXCARD_BADPARAM;
  }
  // The caller's room is saved because *length is overwritten next with the size needed, which is
  // then reported even if out is null or too small.
  const uint32_t room = *length;
  *length = want;
  // The blocks are collected here first, so out is not touched unless the whole read succeeded and
  // fits.
  WipedBytes data(want);
  if (want > 0) {
    if (int32_t rc = ReadBufferBlocks(ctx, kind, first, want, data.data()); rc != 0) return rc;
  }
  if (out != nullptr) {
    if (room < want) return DRXCARD_BUFFERTOOSMALL;
    if (want > 0) std::memcpy(out, data.data(), want);
  }
  // Only a complete buffer is cached. A part stored under this id would later be taken for the
  // whole, and an empty item would read as a miss.
  if (start == 0 && want > 0) {
    (void)SetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubBufferOf[kind], cacheKind, data.data(), want);
  }
  return 0;
}

// data is the complete new content without its prefix, even if only a part is sent. first is the
// offset in data of the first changed byte; the caller vouches that the card already holds the
// bytes before it.
int32_t UpdateBufferOnCard(DRXCARDContext* ctx, const CARD_URL& url, uint8_t kind, const uint8_t* data,
                           uint32_t length, uint32_t first, bool) {
  if (ctx == nullptr || (kind != kTagBuffer && kind != kValueBuffer) || (length > 0 && data == nullptr)) {
    return DRXCARD_BADPARAM;
  }
  const uint32_t chunk = UpdateChunk(ctx);
  BufferRights rights;
  if (int32_t rc = ReadRights(ctx, url, &rights); rc != 0) return rc;
  ContainerProps props;
  if (int32_t rc = ReadContainerProps(ctx, url, &props); rc != 0) return rc;
  const uint32_t size = kind == kTagBuffer ? props.tagSize : props.valueSize;
  // 0xFFFD bytes plus the 2-byte prefix make 0xFFFF, so each block offset fits the 16 bits of P1
  // and P2.
  if (length > size || length > 0xFFFD) return DRXCARD_NOMORESPACE;
  if (int32_t rc = SelectCardURL(ctx, url); rc != 0) return rc;

  int32_t rc = 0;
  const uint8_t prefix[2] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  rc = UpdateBlock(ctx, kind, 0, prefix, 2);
  // Data offsets are shifted by 2 to get past the prefix. For length 600, first 100 and chunk 254,
  // blocks go to offset 102 with 254 bytes and 356 with 246. If first is at or past the length, as
  // when a buffer only got shorter, the prefix alone is written.
  for (uint32_t done = std::min(first, length); rc == 0 && done < length;) {
    const uint32_t n = std::min(length - done, chunk);
    rc = UpdateBlock(ctx, kind, done + 2, data + done, n);
    done += n;
  }
  if (rc != 0) {
    // The card may hold part of the write: nothing cached may stand for it.
    std::vector<uint8_t> written;
    // The tags of the new list are passed on too, since some may already be on the card without
    // being in the cached list.
    if (kind == kTagBuffer) (void)ListTags(data, length, &written);
    DropBufferCache(ctx, url, kind, written.data(), static_cast<uint32_t>(written.size()));
    return rc;
  }
  // Stands in for data when length is 0, so the cache call gets a valid pointer even if the caller
  // passed null.
  static const uint8_t kNothing = 0;
  (void)SetCacheCardURLData(ctx, url, true, CACHE_ID_APPLET_DATA, kSubBufferOf[kind], BufferCacheKind(rights, kind),
                            length > 0 ? data : &kNothing, length);
  return 0;
}

// Zero-filled first, so that the old contents do not stay on the card.
int32_t ClearCardURLBuffer(DRXCARDContext* ctx, const CARD_URL& url) {
  uint32_t tagSize = 0, valueSize = 0;
  CardURLPropertyOutputs outs;
  outs.tagBufferSize = &tagSize;
  outs.valueBufferSize = &valueSize;
  if (int32_t rc = GetProperties(ctx, url, outs); rc != 0) return rc;
  const uint8_t kinds[2] = {kTagBuffer, kValueBuffer};
  const uint32_t sizes[2] = {tagSize, valueSize};
  for (int i = 0; i < 2; ++i) {
    // The zeros fill all but the 2-byte prefix: a size of 1024 gives 1022 zeros. A size of 2 or
    // less gives none.
    const std::vector<uint8_t> zeros(sizes[i] > 2 ? sizes[i] - 2 : 0, 0);
    if (int32_t rc = UpdateBufferOnCard(ctx, url, kinds[i], zeros.data(), static_cast<uint32_t>(zeros.size()), 0, true);
        rc != 0)
      return rc;
  }
  // The second pass sets both lengths to 0. It sends only the prefix and no data bytes, so without
  // the first pass the old contents would remain behind it.
  for (uint8_t kind : kinds) {
    if (int32_t rc = UpdateBufferOnCard(ctx, url, kind, nullptr, 0, 0, true); rc != 0) return rc;
  }
  return 0;
}

}  // namespace tl::gsc
