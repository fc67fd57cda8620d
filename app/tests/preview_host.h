// A command host with a folder of real JPEG photos handed to the page, the page's events
// recorded, and the helpers the thumbnail and preview tests share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/command_host.h"
#include "engine/jpeg/jpeg.h"
#include "engine/tests/jpeg_maker.h"

namespace app_test {

struct Event {
  std::string name;
  nlohmann::json payload;
};

// The base for tests that need photos and events. Emitted events are parsed and kept in events_
// until take_events() hands them over, and a derived fixture can set on_event_ to look at the
// state of the host at the moment an event is sent.
class PreviewHost : public CommandHost {
 protected:
  void SetUp() override {
    // Comes first because the lines below build on the base fixture's host_ and root_.
    CommandHost::SetUp();
    host_.emit = [this](std::string_view name, std::string payload) {
      std::lock_guard hold(lock_);
      events_.push_back({std::string(name), nlohmann::json::parse(payload)});
      // Called with the lock held and a reference into events_, so the callback must not keep the
      // reference after it returns.
      if (on_event_) on_event_(events_.back());
    };
    shots_ = root_ / "ensaio";
    fs::create_directories(shots_);
    app::main::remember_given_folder(app::main::given_folders(), shots_);
  }

  // A JPEG of the given size with a picture in it (a ramp with a bright square), optionally with
  // EXIF ISO, capture time and orientation.
  static std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h,
                                         std::optional<std::uint32_t> iso = {},
                                         std::optional<std::string> date = {},
                                         std::uint16_t orientation = 1) {
    // The cast makes the product 64 bits wide on 64-bit platforms, so large sizes do not wrap in
    // 32 bits.
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &rgb[(std::size_t(y) * w + x) * 3];
        // For 480 by 320 the square covers x from 161 to 239 and y from 107 to 159.
        const bool square = x > w / 3 && x < w / 2 && y > h / 3 && y < h / 2;
        // The ramps stay within a byte: red runs from 20 to at most 219, green from 40 to at most
        // 189 and blue from 60 to 156.
        p[0] = square ? 240 : static_cast<std::uint8_t>(x * 200 / w + 20);
        p[1] = square ? 230 : static_cast<std::uint8_t>(y * 150 / h + 40);
        p[2] = static_cast<std::uint8_t>((x + y) % 97 + 60);
      }
    }
    engine::testing::JpegFixture f;
    f.size(w, h).with(std::move(rgb));
    // Without ISO, date or a turned orientation the file gets no EXIF block at all, which lets
    // tests cover photos that have none.
    if (iso || date || orientation != 1) {
      engine::jpeg::ExifFields e;
      e.iso = iso;
      e.date = date;
      e.orientation = orientation;
      f.marker(0xE1, engine::testing::exif_payload(engine::jpeg::build_exif(e)));
    }
    return engine::testing::make_jpeg(f);
  }

  static void put(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // `folder_info` on the folder: its generation.
  std::uint64_t read_folder(const fs::path& folder) {
    const Answered a = call("folder_info", nlohmann::json{{"source", folder.string()}}.dump());
    EXPECT_EQ(a.answer.kind, app::dispatch::Answer::Kind::Value) << a.answer.text;
    return nlohmann::json::parse(a.answer.text)["gen"].get<std::uint64_t>();
  }

  std::vector<Event> take_events() {
    std::lock_guard hold(lock_);
    // Copies out and empties the list under one lock, so no event is lost or reported twice.
    return std::exchange(events_, {});
  }

  // The bytes of a "data:image/jpeg;base64," URL.
  static std::vector<std::uint8_t> url_bytes(const std::string& url) {
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
    auto value = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    // Stops at the first padding sign; the bits left over at that point are dropped.
    for (std::size_t i = prefix.size(); i < url.size() && url[i] != '='; ++i) {
      const int v = value(url[i]);
      EXPECT_GE(v, 0) << "not Base64 at " << i;
      if (v < 0) return {};
      // Each character adds 6 bits, and a byte is taken once 8 are there. For "/9", 63 and 61 give
      // 4093 in 12 bits, and shifting right by 4 yields 0xFF. Older bits that fall off the top
      // have already been used.
      acc = (acc << 6) | std::uint32_t(v);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<std::uint8_t>(acc >> bits));
      }
    }
    return out;
  }

  // The size a data URL's JPEG decodes to.
  static std::pair<std::uint32_t, std::uint32_t> url_size(const std::string& url) {
    const std::vector<std::uint8_t> bytes = url_bytes(url);
    auto decoded = engine::jpeg::decode_limited(bytes);
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
    // The check above has already failed the test; the zero size just avoids reading a missing
    // image.
    if (!decoded) return {0, 0};
    return {decoded->width, decoded->height};
  }

  fs::path shots_;
  std::vector<Event> events_;
  // Optional: while it is empty, events are only recorded.
  std::function<void(const Event&)> on_event_;
};

}  // namespace app_test
