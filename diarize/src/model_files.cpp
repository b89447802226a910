/*
 * Finds the diarization models on disk and downloads those that are absent. A catalog describes
 * each model, and resolve_model_path looks first at the environment override and then in the
 * models folder. download_diarize_model passes the pinned digest to the platform downloader and,
 * for a model shipped in an archive, unpacks the named member into its final place. Failures from
 * the downloader, libarchive and file writes are all mapped to DiarizeError.
 */
#include "kelvanto/diarize/model_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kelvanto/base/atomic_file.hpp"
#include "kelvanto/base/log.hpp"
#include "kelvanto/base/unicode.hpp"
#include "kelvanto/platform/model_download.hpp"

namespace kelvanto::diarize {

namespace {

// The order matters, since the accessors below return entries 0 and 1 by position. An entry with
// an archive member is unpacked after download, and nullopt means the download is the model
// itself. The digest belongs to the file behind the url, so for an archive it must be the
// archive's.
constexpr std::array<DiarizeModelSpec, 2> kCatalog{{
    {"segmentation", "Speaker segmentation", "pyannote-segmentation-3-0.onnx",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
     "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2",
     "KELVANTO_DIARIZE_SEGMENTATION", "24615ee884c897d9d2ba09bb4d30da6bb1b15e685065962db5b02e76e4996488",
     "sherpa-onnx-pyannote-segmentation-3-0/model.onnx", 7},
    {"embedding", "Voice recognition", "wespeaker_en_voxceleb_resnet34.onnx",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
     "wespeaker_en_voxceleb_resnet34.onnx",
     "KELVANTO_DIARIZE_EMBEDDING", "5ef208a9da1453335308a6b6f4e6dfbd7e183a38b604de0a57664f45d257fe94",
     std::nullopt, 26},
}};

// The error_code overload keeps this from throwing: a path that is absent or cannot be examined
// counts as no file.
bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);  // follows links
}

// Lets unique_ptr free the reader on every return path of extract_archive_member.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

const std::array<DiarizeModelSpec, 2>& diarize_model_catalog() {
  return kCatalog;
}
const DiarizeModelSpec& segmentation_model_spec() {
  return kCatalog[0];
}
const DiarizeModelSpec& embedding_model_spec() {
  return kCatalog[1];
}

std::optional<std::filesystem::path> resolve_model_path(const std::filesystem::path& models_dir,
                                                        const DiarizeModelSpec& spec) {
  // Copied to a string because getenv needs a terminated name.
  const std::string name(spec.env_override);
  if (const char* value = std::getenv(name.c_str());
      value != nullptr && base::unicode::is_valid_utf8(value)) {
    const std::filesystem::path override_path(value);
    // An override that does not lead to a regular file is ignored without an error, and the models
    // folder is tried next.
    if (!override_path.empty() && regular_file(override_path)) return override_path;
  }
  const auto in_folder = models_dir / spec.file_name;
  if (regular_file(in_folder)) return in_folder;
  return std::nullopt;
}

// A model supplied through its environment override counts as present, even if the folder lacks
// it.
std::vector<DiarizeModelSpec> missing_diarize_models(const std::filesystem::path& models_dir) {
  std::vector<DiarizeModelSpec> missing;
  for (const auto& spec : kCatalog) {
    if (!resolve_model_path(models_dir, spec)) missing.push_back(spec);
  }
  return missing;
}

std::string hex_digest(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // High half first, so byte 0xAF becomes "af" and 32 bytes give 64 characters.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

// Writes the first entry whose name equals member to destination. The member is held in memory as
// a whole, so nothing is written until it has been read to its end.
std::expected<void, DiarizeError> extract_archive_member(const std::filesystem::path& archive_path,
                                                         std::string_view member,
                                                         const std::filesystem::path& destination) {
  // Opening the file is an input/output matter; what libarchive then refuses is a bad download.
  if (std::FILE* probe = std::fopen(archive_path.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    return std::unexpected(DiarizeError::io(base::IoError::from_errno(errno)));
  }
  std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
  // Only bzip2 and tar are enabled, which matches the catalog's archive; a model packed otherwise
  // needs its format added here.
  archive_read_support_filter_bzip2(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* why = archive_error_string(reader.get());
    return std::unexpected(
        DiarizeError::download(std::string("read archive entry: ") + (why ? why : "unknown")));
  }
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A warning still yields a usable entry, so only worse results end the extraction.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      const char* why = archive_error_string(reader.get());
      return std::unexpected(
          DiarizeError::download(std::string("read archive entry: ") + (why ? why : "unknown")));
    }
    const char* raw_name = archive_entry_pathname(entry);
    // Moving on to the next header skips the data of an entry that was not read.
    if (raw_name == nullptr || base::unicode::to_valid_utf8(raw_name) != member) continue;

    std::vector<char> contents;
    char buffer[64 * 1024];
    while (true) {
      const la_ssize_t got = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (got < 0) {
        const char* why = archive_error_string(reader.get());
        return std::unexpected(DiarizeError::io(why ? why : "read archive member"));
      }
      // Zero marks the end of this member, not of the archive.
      if (got == 0) break;
      contents.insert(contents.end(), buffer, buffer + got);
    }
    // For "x.onnx" this is the archive's own partial file, read whole above and now overwritten.
    auto without_extension = destination;
    without_extension.replace_extension();
    const auto partial = platform::partial_path(without_extension.string() + ".onnx");
    // Flushed before the rename, so a power cut cannot leave an empty model under its name.
    base::AtomicWriteOptions options;
    options.temp_name = partial.filename().string();
    if (auto written = base::write_file_atomically(
            destination, std::string_view(contents.data(), contents.size()), options);
        !written)
      return std::unexpected(DiarizeError::io(written.error()));
    return {};
  }
  // Reached only when the archive ended without a matching name.
  return std::unexpected(DiarizeError::download("archive member " + std::string(member) + " not found in " +
                                                archive_path.string()));
}

namespace {

// Maps each failure kind of the downloader to its DiarizeError. The file name is needed only for a
// hash mismatch, as the other kinds carry their own text or none.
DiarizeError from_failure(const platform::DownloadFailure& failure, std::string_view file_name) {
  using Kind = platform::DownloadFailure::Kind;
  switch (failure.kind) {
    case Kind::io:
      return DiarizeError::io(base::IoError{failure.io_error});
    case Kind::cancelled:
      return DiarizeError::cancelled();
    case Kind::hash_mismatch:
      return DiarizeError::hash_mismatch(file_name, failure.expected, failure.actual);
    case Kind::download:
      break;
  }
  return DiarizeError::download(failure.message);
}

}  // namespace

std::expected<std::filesystem::path, DiarizeError> download_diarize_model(
    const std::filesystem::path& models_dir, const DiarizeModelSpec& spec, const std::atomic<bool>& cancel,
    const DiarizeDownloadProgress& progress) {
  // A spec without a digest passes nullopt, not an empty string to compare with;
  // missing_digest_message below is the text for that case.
  std::optional<std::string> digest;
  if (!spec.sha256.empty()) digest = std::string(spec.sha256);
  const auto source = platform::with_test_model_source(
      {std::string(spec.id), std::string(spec.file_name), std::string(spec.url), std::move(digest)});
  platform::ModelDownloadOptions options;
  options.missing_digest_message = fmt::format(
      "model {} has no pinned sha256 yet; refusing to download until the hash is verified (see "
      "kelvanto-diarize::model docs)",
      spec.id);
  // Captures spec and source by reference, which holds because both outlive the download call
  // below. It logs source.url, as with_test_model_source may return a different address than the
  // spec's.
  options.before_request = [&](const std::filesystem::path& partial) {
    base::log::info("kelvanto_diarize::model", "downloading diarization model {} from {} -> {}", spec.id,
                    source.url, partial.string());
  };
  // An archive must not take the model's final name, or resolve_model_path would accept it as the
  // model. It keeps its partial name until the member is extracted.
  options.rename_into_place = !spec.archive_member;
  const auto fetched = platform::download_model_file(models_dir, source, cancel, progress, options);
  if (!fetched) return std::unexpected(from_failure(fetched.error(), spec.file_name));
  if (!spec.archive_member) return *fetched;
  const auto final_path = models_dir / spec.file_name;
  if (auto extracted = extract_archive_member(*fetched, *spec.archive_member, final_path); !extracted)
    return std::unexpected(extracted.error());
  std::error_code ignored;
  // The model is already in place, so a failed removal does not fail the download. If the
  // extraction used the archive's own path as its temporary file, nothing is left to remove.
  std::filesystem::remove(*fetched, ignored);
  return final_path;
}

}  // namespace kelvanto::diarize
