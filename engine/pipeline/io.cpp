#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "engine/diag.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/files.h"
#include "engine/pipeline/run.h"
#include "engine/process.h"
#include "engine/text_util.h"
#include "engine/pipeline/times.h"

namespace engine::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path writer_folder(const std::filesystem::path& out_dir,
                                    const std::optional<SplitPlan>& split, std::uint8_t folder) {
  if (!split || split->folders.empty()) return out_dir;
  const std::size_t i = std::min<std::size_t>(folder, split->folders.size() - 1);
  return out_dir / split->folders[i];
}

}  // namespace

std::expected<PhotoFile, std::string> read_photo_file(const std::filesystem::path& path,
                                                      std::string* log_words) {
  const bool jpeg_name = is_jpeg_path(path);
  const std::uint64_t ceiling = jpeg_name ? kMaxJpegFileBytes : kMaxRawFileBytes;
  const auto too_large = [](bool jpeg) {
    return std::unexpected(std::string(jpeg ? "arquivo grande demais para uma foto JPEG (mais de 1 GiB)"
                                            : "arquivo grande demais para uma foto (mais de 4 GiB)"));
  };
  auto bytes = base::file::map_read(
      path, static_cast<std::size_t>(std::min<std::uint64_t>(ceiling, SIZE_MAX)));
  if (!bytes) {
    switch (bytes.error().code) {
      case EFBIG: return too_large(jpeg_name);
      case base::file::kNotRegularFile:
        return std::unexpected(
            std::string("não é um arquivo comum (é uma fila, um dispositivo ou um soquete)"));
      case ENOMEM: return std::unexpected(std::string("memória insuficiente para ler o arquivo"));
      default: {
        FileError why = file_error(bytes.error().code);
        if (log_words != nullptr) *log_words = std::move(why.log_text);
        return std::unexpected(std::move(why.text));
      }
    }
  }
  // Whatever its name, a file is decoded as a JPEG by its content.
  if (bytes->size() > kMaxJpegFileBytes && is_jpeg(*bytes)) return too_large(true);
  return std::move(*bytes);
}

std::string photo_file_name(const std::filesystem::path& path) {
  return text::utf8_lossy(path.filename().native());
}

std::string photo_log_name(std::string_view file_name) {
  auto anon = diag::anon_name(file_name);
  return anon ? std::move(*anon) : std::string(file_name);
}

void run_photo_reader(InputSender out, std::span<const std::filesystem::path> files,
                      const std::vector<bool>* done, const std::atomic<bool>& cancel,
                      RunShared& shared, std::optional<PhotoInput> read_ahead) {
  const LiveGuard live(shared.live);
  // Declared after the guard so the channel closes before the thread counts as ended.
  InputSender sender = std::move(out);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancel.load()) break;
    if (shared.has_fatal()) break;
    if (done != nullptr && i < done->size() && (*done)[i]) {
      shared.imported.fetch_add(1);
      shared.treated.fetch_add(1);
      shared.exported.fetch_add(1);
      continue;
    }
    if (read_ahead && read_ahead->index == i) {
      shared.imported.fetch_add(1);
      PhotoInput given = std::move(*read_ahead);
      read_ahead.reset();
      given.path = files[i];
      if (!sender.send(std::move(given))) break;  // no worker left
      continue;
    }
    const auto start = Clock::now();
    std::string log_words;
    auto bytes = read_photo_file(files[i], &log_words);
    shared.times.add(RunTimes::Read, since_ns(start));
    shared.imported.fetch_add(1);
    if (!bytes) {
      const std::string name = photo_file_name(files[i]);
      process::log_line(fmt::format("foto {}: não consegui ler o arquivo: {}", photo_log_name(name),
                                    log_words.empty() ? bytes.error() : log_words));
      record_failure(shared.failed, name, fmt::format("não consegui ler o arquivo: {}", bytes.error()));
      continue;
    }
    // The worker's decode goes through the whole of a photo, and the disk is the slowest part of
    // a card's photos: their reading overlaps the decodes as a whole read did. A file that is no
    // photo is refused on its first bytes and never read.
    if (!not_a_photo(*bytes)) bytes->read_ahead();
    auto sent = sender.send(PhotoInput{i, files[i], std::move(*bytes)});
    if (!sent) break;  // no worker left
  }
}

void run_photo_writer(std::shared_ptr<OutputReceiver> in, const std::filesystem::path& out_dir,
                      const std::optional<SplitPlan>& split, RunShared& shared,
                      const WrittenHook& written) {
  run_photo_writer_with_token(std::move(in), out_dir, split, shared, written, nullptr);
}

void run_photo_writer_with_token(std::shared_ptr<OutputReceiver> in,
                                 const std::filesystem::path& out_dir,
                                 const std::optional<SplitPlan>& split, RunShared& shared,
                                 const WrittenHook& written, const WriteToken* token) {
  const LiveGuard live(shared.live);
  std::shared_ptr<OutputReceiver> receiver = std::move(in);
  for (;;) {
    auto item = receiver->recv();
    if (!item) break;
    if (token != nullptr && token->revoked()) break;
    PhotoOutput photo = std::move(*item);
    // Past a destination that stopped taking files every write would fail the same way, each
    // after its own attempt: the photo is listed as not written instead.
    if (shared.destination_stopped()) {
      shared.not_written(photo.index);
      continue;
    }
    const auto folder = writer_folder(out_dir, split, photo.folder);
    const auto start = Clock::now();
    const auto result = write_file(folder, photo.name, photo.jpeg, token);
    shared.times.add(RunTimes::Write, since_ns(start));
    // A revoked run is over for everyone: its photo is neither written nor counted as failed.
    if (!result && result.error().code == kWriteRevoked && token != nullptr && token->revoked()) break;
    if (result) {
      shared.exported.fetch_add(1);
      raise_to(shared.largest, photo.jpeg.size());
      if (written) written(photo.index);
    } else {
      // An output name keeps the bytes of the photo's own name; the log is UTF-8.
      process::log_line(fmt::format("foto {}: não consegui gravar: {}",
                                    photo_log_name(text::utf8_lossy(photo.name)),
                                    result.error().log_text));
      record_failure(shared.failed, photo.source,
                     fmt::format("não consegui gravar: {}", result.error().text));
      auto stop = destination_failure(result.error().code);
      if (stop && shared.set_destination_stop(std::move(*stop))) {
        process::log_line(fmt::format(
            "exportação: a pasta de exportação parou de aceitar arquivos, e o lote não lê nem "
            "grava mais fotos: {}",
            result.error().log_text));
      }
    }
  }
}

std::filesystem::path cut_output_path(const std::filesystem::path& out_dir,
                                      const std::optional<SplitPlan>& split,
                                      const std::optional<std::vector<std::string>>& names,
                                      std::size_t index, std::uint64_t start) {
  if (names && index < names->size()) return output_folder(out_dir, split, index) / (*names)[index];
  return output_path(out_dir, split, index, start);
}

}  // namespace engine::pipeline
