// The simulated cards the client tests serve through the rig, and the
// install root an application of the layer runs in (drxh_client.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "card_table_fixture.h"
#include "drxh_client.h"
#include "piv_card_table.h"
#include "piv_module_certs.h"
#include "piv_registry.h"
#include "registry_fixture.h"
#include "tl/sim/gscv2_pin.h"
#include "tl/sim/gscv2_realistic.h"
#include "tl/sim/piv_card.h"
#include "tl/sim/piv_objects.h"
#include "tl/test_support.h"

namespace tl::drxh::client {
namespace {

// Builds what a test needs to run the layer against a simulated card: the card itself, its PIN,
// the name and path of its module, and registry text. MakeSimulatedCard gathers these without
// touching the install root and takes its text from SimulatedCardRegistry; the caller may append
// PinCachePolicy. Only InstallModules and WriteRegistry change the disk. Neither creates
// directories, so <root>/lib and <root>/reg must exist first.
const char kReaderGroup[] =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenhold\\Tolvane\\DRXH\\DRXReaders]\n\"GroupName\"=\"Tolvane Readers\"\n\n";

bool WriteText(const std::string& path, std::string_view text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A failed open is caught here too: it sets the stream's fail state, and the write then does
    // nothing.
    if (!out) return false;
  }
  // The stream takes no mode: a new file follows the umask and an existing one keeps its own, so
  // the mode is set explicitly.
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

SimulatedCard MakeSimulatedCard(CardKind kind) {
  SimulatedCard out;
  out.kind = kind;
  if (kind == CardKind::kGsc) {
    auto card = std::make_shared<tl::sim::RealisticGscCard>(tl::sim::MakeRealisticGscCard());
    out.name = "GSC-IS v2";
    out.sim = card->card.sim;
    // sim is only one part of the card object; the type-erased owner keeps the rest alive for as
    // long as the SimulatedCard or a copy of it exists.
    out.owner = card;
    out.registry = SimulatedCardRegistry(kind, "");
    out.pin.assign(tl::sim::kGscTestPin.begin(), tl::sim::kGscTestPin.end());
    out.moduleFile = "libtljvscv2.so";
    out.modulePath = tl::testing::BuiltFile(TL_GSCV2_MODULE_PATH);
    return out;
  }
  auto card = std::make_shared<tl::sim::PivCard>(tl::sim::MakePivCard());
  auto key = tl::piv::testing::NewRsaKey(2048);
  card->piv->SetKey(0x9A, key.get());
  // The certificate is made from the key just placed in 0x9A, so signatures by that key verify
  // against it.
  card->piv->SetObject(tl::sim::kPivTagPivAuthCert,
                       tl::sim::PivCertificateObject(tl::piv::testing::MakeCertificate(key.get(), {}), 0));
  tl::sim::AddCardholderObjects(*card->piv);
  out.name = "PIV";
  out.sim = card->sim;
  out.owner = card;
  out.registry = SimulatedCardRegistry(kind, "");
  const tl::sim::PivOptions defaults;
  out.pin.assign(defaults.pin.begin(), defaults.pin.end());
  out.moduleFile = "libtljscpiv.so";
  out.modulePath = tl::testing::BuiltFile(TL_PIV_MODULE_PATH);
  return out;
}

std::string SimulatedCardRegistry(CardKind kind, const std::string& cardExtra) {
  if (kind == CardKind::kGsc) {
    tl::gsc::testing::RegistryFixture registry;
    registry.models = {{"GSC", 0x01, tl::sim::RealisticGscServices(), true}};
    tl::drxh::testing::LibraryDef library = tl::drxh::testing::SimGsc();
    // Must be set before CardTableText renders the library; it replaces the entry's previous extra
    // text, even when cardExtra is empty.
    library.cards[0].extra = cardExtra;
    registry.extra = tl::drxh::testing::CardTableText({library}) + kReaderGroup;
    return registry.Text();
  }
  tl::gsc::testing::RegistryFixture registry = tl::piv::testing::PivRegistry();
  tl::drxh::testing::LibraryDef library = tl::piv::testing::SimPivLibrary();
  library.cards[0].extra = cardExtra;
  registry.extra = tl::drxh::testing::CardTableText({library}) + kReaderGroup;
  return registry.Text();
}

bool InstallModules(const std::string& root, const SimulatedCard& card) {
  const std::pair<std::string, std::string> links[] = {{card.moduleFile, card.modulePath},
                                                       {"libtlcsp.so", tl::testing::BuiltFile(TL_CSP_LIBRARY_PATH)}};
  for (const auto& [name, target] : links) {
    const std::string link = root + "/lib/" + name;
    (void)::unlink(link.c_str());
    // symlink fails on an existing name, hence the unlink before it, whose own failure on a fresh
    // root is harmless. A false return can leave the first link in place.
    if (::symlink(target.c_str(), link.c_str()) != 0) return false;
  }
  return true;
}

std::string PinCachePolicy(bool caching) {
  // One switch drives all four values; Minutes stays 5 even when caching is off.
  const char* on = caching ? "dword:00000001" : "dword:00000000";
  return std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\GSC\\Policies\\PIN\\Authentication]\n") + "\"Sign\"=" + on +
         "\n\"Decrypt\"=" + on + "\n\"Other\"=" + on + "\n\"Allow\"=" + on + "\n\"Minutes\"=dword:00000005\n\n";
}

// Replaces the whole file, so the caller joins card text and policy into one string first.
bool WriteRegistry(const std::string& root, const std::string& text) {
  return WriteText(root + "/reg/tlregdef.reg", text, 0644);
}
}  // namespace tl::drxh::client
