// The simulated GSC-IS v2 card: card manager, capability container (CCC)
// applet, access-control applet and container applets with tag and value
// buffers, READ / UPDATE BUFFER and GET PROPERTIES.
//
//   tl::sim::GscV2Options options;                 // fixture AIDs and a CCC
//   auto card = tl::sim::MakeGscV2Card(options);
//   card.ccc->SetBuffers(tags, values);            // another container
//   card.sim->AddSwitch({.kind = tl::sim::SwitchKind::kDeselect, .ins = 0x52});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "tl/sim/applet.h"
#include "tl/sim/models.h"
#include "tl/sim/sim_card.h"

namespace tl::sim {

// Fixture AIDs of the GSC-IS v2 applets.
extern const Bytes kGscCccAid;  // A0 00 00 01 16 DB 00
extern const Bytes kGscAcaAid;  // A0 00 00 00 79 10 00

// A tag/value buffer pair as a GSC-IS applet stores it: each buffer behind a
// 2-byte little-endian length. Offsets of READ/UPDATE BUFFER count from the
// length bytes.
struct BufferPair {
  Bytes tags;    // entries only (no length prefix)
  Bytes values;  // values only

  // Appends one entry: tag byte, length (FF lo hi from 255 up), value.
  void Add(uint8_t tag, const Bytes& value);
  // The stored form of buffer kind 1 (tags) or 2 (values), prefix included.
  Bytes Stored(uint8_t kind) const;
};

// READ BUFFER (80 52 P1P2 02 kind n) and UPDATE BUFFER (80 58 P1P2 n+1 kind
// data) on one buffer pair; nullopt for another INS.
std::optional<Answer> BufferCommand(BufferPair& pair, const Apdu& apdu);

// The CCC applet. SELECT answers 90 00, or 61 xx with select61.
class CccApplet : public Applet {
 public:
  std::string Name() const override { return "ccc"; }
  Answer Select(const Apdu& select, Session& session) override;
  Answer Process(const Apdu& apdu, Session& session) override;

  void SetBuffers(BufferPair pair) { pair_ = std::move(pair); }
  const BufferPair& Buffers() const { return pair_; }
  void SetSelect61(bool on) { select61_ = on; }

 private:
  BufferPair pair_;
  bool select61_ = false;
};

// An applet answering GET PROPERTIES with fixed answers per P1 (the ACA of a
// minimal card). P1 without an answer gives 6A 86.
class PropertiesApplet : public Applet {
 public:
  explicit PropertiesApplet(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Answer Process(const Apdu& apdu, Session& session) override;
  void SetProperties(uint8_t p1, Bytes items) { properties_[p1] = std::move(items); }
  void ClearProperties() { properties_.clear(); }

 private:
  std::string name_;
  std::map<uint8_t, Bytes> properties_;
};

// A container applet (RID || application id): SELECT answers a bare 61 xx
// (90 00 with select9000, which the module must refuse); objects selected by
// 00 A4 02 00 02 oid, each with its buffer pair; GET PROPERTIES (P1 40 or 01).
class ContainerApplet : public Applet {
 public:
  explicit ContainerApplet(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Answer Select(const Apdu& select, Session& session) override;
  Answer Process(const Apdu& apdu, Session& session) override;

  // Adds an object; the first one added is selected with the applet.
  void AddObject(uint16_t oid, BufferPair pair = {});
  BufferPair* Object(uint16_t oid);
  void SetProperties(Bytes items) { properties_ = std::move(items); }
  const Bytes& Properties() const { return properties_; }
  void SetSelect9000(bool on) { select9000_ = on; }
  // The AID the card selects the applet by (set by MakeGscV2Card).
  void SetAid(Bytes aid) { aid_ = std::move(aid); }
  const Bytes& Aid() const { return aid_; }

  // Answers commands before the built-in ones (RSA, keys ...), in the order
  // added; a handler returning nullopt passes the command on.
  using Handler = std::function<std::optional<Answer>(ContainerApplet& applet, const Apdu& apdu, Session& session)>;
  void AddHandler(Handler handler) { handlers_.push_back(std::move(handler)); }
  // A handler answering before those added so far.
  void PrependHandler(Handler handler) { handlers_.insert(handlers_.begin(), std::move(handler)); }
  // Sees every command after object selection and before the handlers; an
  // answer (a refusal) ends the command. Null: no guard.
  void SetGuard(Handler guard) { guard_ = std::move(guard); }
  // Runs at every card reset (power-up included), in the order added: what a
  // handler keeps between commands and a card drops on reset goes here.
  void AddResetHook(std::function<void()> hook) { resetHooks_.push_back(std::move(hook)); }
  void Reset() override {
    for (auto& hook : resetHooks_) hook();
  }
  // Object id of the selected object (0 when the applet has none).
  uint16_t CurrentObject() const { return current_ < objects_.size() ? objects_[current_].first : 0; }

 private:
  std::string name_;
  Bytes aid_;
  std::vector<std::pair<uint16_t, BufferPair>> objects_;
  size_t current_ = 0;
  Bytes properties_;
  bool select9000_ = false;
  std::vector<Handler> handlers_;
  Handler guard_;
  std::vector<std::function<void()>> resetHooks_;
};

// A 16-byte card URL.
Bytes CardUrl(const Bytes& rid5, uint8_t appType, uint16_t oid, uint16_t appId, uint8_t accessProfile = 0,
              uint8_t pinId = 0, const Bytes& keyInfo = Bytes(4, 0));

struct GscV2Options {
  CardOptions card;  // model kGsc by default
  bool withAca = true;
  uint8_t dataModel = 0x01;
  // Container applets to add as card URLs (type, oid, app id); by default one
  // PKI container A0 00 00 00 79 01 00 with object 01 00.
  struct Container {
    uint8_t type;
    uint16_t oid;
    uint16_t appId;
  };
  std::vector<Container> containers{{0x04, 0x0100, 0x0100}};
  // Extra CCC entries appended after the standard ones (tag, value).
  std::vector<std::pair<uint8_t, Bytes>> extraCcc;
};

struct GscV2Card {
  std::shared_ptr<SimCard> sim;
  std::shared_ptr<CccApplet> ccc;
  std::shared_ptr<PropertiesApplet> aca;
  std::vector<std::shared_ptr<ContainerApplet>> containers;
};

// The RID of every fixture container: A0 00 00 00 79.
extern const Bytes kGscRid;

// A card with the card manager, the CCC applet (F0, F1, F2, one F3 per
// container, F5, F6 naming the ACA, FE) and the applets it names.
GscV2Card MakeGscV2Card(const GscV2Options& options = {});

// The CCC buffers MakeGscV2Card stores.
BufferPair StandardCcc(const GscV2Options& options);

}  // namespace tl::sim
