// The start-up move of old voice vectors into the gallery, on one note of a real vault: the first
// byte picks the side file the rest becomes (speakers, corrections or enrichment cache). A file
// is only ever replaced by one that its reader accepts and that holds no vector key, a file
// without the key is never touched, and the gallery gets only per-note slots.
#include <fstream>
#include <regex>
#include <sstream>

#include "fuzz_support.hpp"
#include "kelvanto/app/app_state.hpp"
#include "kelvanto/app/pipeline/enrichment_cache.hpp"
#include "kelvanto/app/pipeline/legacy_vector_migration.hpp"
#include "kelvanto/vault/scan.hpp"
#include "kelvanto/voiceid/corrections.hpp"
#include "kelvanto/voiceid/speakers_sidecar.hpp"

namespace {

namespace fs = std::filesystem;
namespace app = kelvanto::app;
using kelvanto::fuzz::require;

constexpr const char* kNote = "01HF7YAT000000000000000001";

struct Fixture {
  fs::path root = kelvanto::fuzz::scratch_folder("legacy-vectors");
  fs::path folder = root / "vault/meetings/a";
  app::AppState state;

  Fixture() {
    fs::create_directories(folder);
    std::ofstream(root / "vault/meetings/a.md")
        << "---\nid: " << kNote << "\ntitle: A\nstarted_at: 2026-03-10T14:00:00Z\n"
        << "transcript: ./a/transcript.json\n---\n\nBody.\n";
    auto vault = kelvanto::vault::Vault::open(root / "vault", root / "data");
    if (!vault || !kelvanto::vault::scan_and_index(**vault)) std::abort();
    state.current_vault.replace(*vault);
    auto gallery = kelvanto::voiceid::Gallery::open(root / "data");
    if (!gallery) std::abort();
    state.gallery_writer->value.emplace(std::move(*gallery));
  }
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool accepted(int which, const fs::path& folder, const fs::path& path) {
  switch (which) {
    case 0: {
      auto read = kelvanto::voiceid::read_speakers_sidecar(path);
      return read && *read;
    }
    case 1:
      return kelvanto::voiceid::load_corrections_strict(folder).has_value();
    default:
      return app::pipeline::read_enrichment_cache(path).has_value();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const int which = data[0] % 3;
  const char* names[] = {"speakers.json", "corrections.json", "enrichment-cache.json"};
  for (const char* name : names) fs::remove(fixture.folder / name);
  auto& gallery = *fixture.state.gallery_writer->value;
  require(gallery.connection().execute("DELETE FROM note_centroids").has_value(), "gallery cleared");

  const fs::path path = fixture.folder / names[which];
  const std::string input(kelvanto::fuzz::as_text(data + 1, size - 1));
  std::ofstream(path, std::ios::binary) << input;
  app::pipeline::speakers_gallery_migration(fixture.state);

  const std::string after = read(path);
  if (after != input) {
    require(input.find("\"centroid\"") != std::string::npos, "a file without the key is left alone");
    require(after.find("\"centroid\"") == std::string::npos, "a rewritten file holds no vector");
    require(accepted(which, fixture.folder, path), "a rewritten file reads back");
  }
  auto rows = kelvanto::voiceid::Gallery::note_centroids(gallery.connection(), kNote);
  require(rows.has_value(), "the gallery reads");
  static const std::regex slot("(c|lc|le)[0-9]+");
  for (const auto& [name, vector] : *rows) {
    require(std::regex_match(name, slot), "only per-note slots");
    require(!vector.empty(), "no empty vector");
  }
  return 0;
}
