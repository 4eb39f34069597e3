#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/x11/x11_capturer.hpp"
#include "test_pictures.hpp"
#include "ty/screen_capture/canvas.hpp"
#include "ty/screen_capture/capturer.hpp"
#include "ty/screen_capture/diff.hpp"
#include "ty/screen_capture/frame_packet.hpp"
#include "ty/testing/xvfb.hpp"
#include "x_test_client.hpp"

namespace ty::screen_capture {
namespace {

using testing::make_picture;
using testing::psnr;

// The colour bytes of a rectangle of a frame, row by row, fourth byte dropped.
std::vector<std::uint8_t> colours(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y,
                                  std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t row = y; row < y + height; ++row) {
    for (std::uint32_t col = x; col < x + width; ++col) {
      const std::uint8_t* p = &frame.pixels[(std::size_t{row} * frame.width + col) * 4];
      out.insert(out.end(), p, p + 3);
    }
  }
  return out;
}

class X11Capture : public ::testing::Test {
 protected:
  ty::testing::XvfbServer server{640, 480};
  testing::XTestClient client{server.display()};
  const CapturedFrame pattern = make_picture(200, 150, 7);

  void SetUp() override {
    client.move_pointer(639, 479);  // keep the cursor off the pattern
    client.show(50, 60, pattern);
  }
};

TEST_F(X11Capture, DrawnPatternIsCapturedPixelExactWithAndWithoutSharedMemory) {
  for (bool shm : {true, false}) {
    auto capturer = x11::make_x11_capturer(server.display(), shm);
    for (int pass = 0; pass < 2; ++pass) {  // the second pass reuses connection and buffers
      auto whole = capture_monitor(*capturer, "primary");
      ASSERT_TRUE(whole) << capture_error_text(whole.error());
      EXPECT_EQ(whole->width, 640u);
      EXPECT_EQ(whole->height, 480u);
      EXPECT_EQ(whole->pixels.size(), 640u * 480u * 4u);
      EXPECT_EQ(colours(*whole, 50, 60, 200, 150), colours(pattern, 0, 0, 200, 150)) << shm;

      auto part = capturer->capture_rect({70, 65, 33, 21});  // odd width: rows are not padded out
      ASSERT_TRUE(part);
      EXPECT_EQ(part->pixels.size(), 33u * 21u * 4u);
      EXPECT_EQ(colours(*part, 0, 0, 33, 21), colours(pattern, 20, 5, 33, 21)) << shm;

      // Copied in strips of rows, the last one short, away from the origin.
      auto tall = capturer->capture_rect({50, 60, 200, 150});
      ASSERT_TRUE(tall);
      EXPECT_EQ(tall->pixels, pattern.pixels) << shm;
    }
  }
}

TEST_F(X11Capture, RectangleOutsideTheScreenFailsAsCopy) {
  auto capturer = make_screen_capturer(server.display());
  for (CaptureRect rect : {CaptureRect{600, 0, 41, 10}, CaptureRect{-1, 0, 10, 10}}) {
    auto result = capturer->capture_rect(rect);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CaptureError::CopyFailed);
  }
  EXPECT_TRUE(capturer->capture_rect({600, 470, 40, 10}));  // still usable afterwards
}

TEST_F(X11Capture, CursorIsBlendedAtItsHotSpot) {
  struct Case {
    CaptureRect rect;
    int pointer_x, pointer_y;
  } cases[] = {
      {{0, 0, 640, 480}, 150, 130},
      {{100, 100, 200, 100}, 150, 130},
      {{100, 100, 200, 100}, 96, 104},  // partly left of the rectangle
  };
  auto capturer = make_screen_capturer(server.display());
  for (const auto& c : cases) {
    client.move_pointer(c.pointer_x, c.pointer_y);
    const auto cursor = client.cursor();
    ASSERT_EQ(cursor.x, c.pointer_x);
    auto frame = capturer->capture_rect(c.rect);
    ASSERT_TRUE(frame);
    int opaque = 0;
    for (int j = 0; j < cursor.height; ++j) {
      for (int i = 0; i < cursor.width; ++i) {
        const int sx = c.pointer_x - cursor.xhot + i;  // screen position of this cursor pixel
        const int sy = c.pointer_y - cursor.yhot + j;
        const int fx = sx - c.rect.left;
        const int fy = sy - c.rect.top;
        if (fx < 0 || fy < 0 || fx >= int(c.rect.width) || fy >= int(c.rect.height)) continue;
        const std::uint32_t argb = cursor.argb[std::size_t(j) * cursor.width + i];
        const std::uint8_t* got = &frame->pixels[(std::size_t(fy) * c.rect.width + fx) * 4];
        const std::uint8_t* under = &pattern.pixels[(std::size_t(sy - 60) * 200 + (sx - 50)) * 4];
        if (argb >> 24 == 0xFF) {
          ++opaque;
          EXPECT_EQ(got[0], argb & 0xFF);
          EXPECT_EQ(got[1], (argb >> 8) & 0xFF);
          EXPECT_EQ(got[2], (argb >> 16) & 0xFF);
        } else if (argb == 0) {
          EXPECT_EQ(got[0], under[0]);
          EXPECT_EQ(got[1], under[1]);
          EXPECT_EQ(got[2], under[2]);
        }
      }
    }
    EXPECT_GT(opaque, 0) << "pointer " << c.pointer_x << "," << c.pointer_y;
  }
}

TEST_F(X11Capture, TwoMonitorsResolveBySelector) {
  client.add_monitor("TY-LEFT", 0, 0, 320, 480, true);
  client.add_monitor("TY-RIGHT", 320, 100, 320, 200, false);
  auto capturer = make_screen_capturer(server.display());
  auto monitors = capturer->list_monitors();
  ASSERT_TRUE(monitors);
  // The server lists the monitors it was given, then the one of its output.
  ASSERT_EQ(monitors->size(), 3u);
  EXPECT_EQ((*monitors)[0], (MonitorInfo{0, 320, 480, 0, 0, true}));
  EXPECT_EQ((*monitors)[1], (MonitorInfo{1, 320, 200, 320, 100, false}));
  EXPECT_EQ((*monitors)[2], (MonitorInfo{2, 640, 480, 0, 0, false}));

  EXPECT_EQ(monitor_rect(*capturer, "all"), (CaptureRect{0, 0, 640, 480}));
  EXPECT_EQ(monitor_rect(*capturer, " Primary "), (CaptureRect{0, 0, 320, 480}));
  EXPECT_EQ(monitor_rect(*capturer, "1"), (CaptureRect{320, 100, 320, 200}));
  auto missing = monitor_rect(*capturer, "3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CaptureError::MonitorNotFound);

  auto right = capture_monitor(*capturer, "1");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->width, 320u);
  EXPECT_EQ(right->height, 200u);
  auto scaled = capture_scaled_frame(*capturer,
                                     CaptureSettings{Resolution::automatic, Fps::f30, 70, 50, "0"});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width, 320u);  // 160 raised to the 320 floor
  EXPECT_EQ(scaled->height, 240u);
}

TEST(X11CaptureUnreachable, ErrorsWithoutADisplay) {
  auto capturer = make_screen_capturer(":65000");
  auto monitors = capturer->list_monitors();
  ASSERT_FALSE(monitors);
  EXPECT_EQ(monitors.error(), CaptureError::ScreenSize);
  auto frame = capture_monitor(*capturer, "primary");
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error(), CaptureError::ScreenSize);
  auto copy = capturer->capture_rect({0, 0, 10, 10});
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), CaptureError::CopyFailed);
}

// A stream of captures into kept buffers copies only what was drawn (and the
// cursor's area) after its first frame, and every frame still equals a whole
// copy taken beside it; a scaled stream filters only what the changes reach
// and equals the whole copy scaled. The differ told what changed gives the
// very same result as one that hashes every tile.
TEST_F(X11Capture, KeptFrameFollowsTheScreenCopyingOnlyWhatChanged) {
  const CaptureRect screen{0, 0, 640, 480};
  const auto patch = make_picture(100, 70, 90);
  for (const std::uint8_t scale : {100, 70}) {
    SCOPED_TRACE(scale);
    auto capturer = make_screen_capturer(server.display());
    auto beside = make_screen_capturer(server.display());
    FrameCapture frames;
    DifferState told;
    DifferState hashing_all;

    struct Step {
      const char* what;
      std::function<void()> act;
      bool whole;
      std::optional<CaptureRect> must_cover;  // at full size
    };
    const Step steps[] = {
        {"first frame", [] {}, true, std::nullopt},
        {"nothing drawn", [] {}, false, std::nullopt},
        {"a window drawn", [&] { client.show(300, 250, patch); }, false,
         CaptureRect{300, 250, 100, 70}},
        {"many small pieces",
         [&] {
           const Window board = client.show(500, 20, make_picture(96, 96, 30));
           const auto block = make_picture(12, 12, 40);
           for (int first : {0, 1}) {  // every other block, then the rest
             for (int i = first; i < 64; i += 2) client.put(board, i % 8 * 12, i / 8 * 12, block);
           }
         },
         false, CaptureRect{500, 20, 96, 96}},
        {"pointer moved onto the pattern", [&] { client.move_pointer(120, 100); }, false,
         std::nullopt},
        {"pointer moved again", [&] { client.move_pointer(400, 300); }, false, std::nullopt},
        {"most of the screen drawn, the pointer on it",
         [&] { client.show(0, 0, make_picture(screen.width, screen.height - 10, 50)); }, true,
         std::nullopt},
    };
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      auto frame = frames.capture(*capturer, screen, Resolution::automatic, scale);
      ASSERT_TRUE(frame);
      const FrameChanges& changes = frames.changes();
      EXPECT_EQ(changes.whole, step.whole);
      // A whole copy at full size comes with the hashes of its tiles.
      EXPECT_EQ(!changes.tile_hashes.empty(), changes.whole && scale == 100);
      if (step.must_cover && scale == 100) {
        const CaptureRect& c = *step.must_cover;
        const bool covered = std::ranges::any_of(changes.rects, [&](const CaptureRect& r) {
          return r.left <= c.left && r.top <= c.top && r.left + r.width >= c.left + c.width &&
                 r.top + r.height >= c.top + c.height;
        });
        EXPECT_TRUE(covered);
      }
      auto whole = beside->capture_rect(screen);
      ASSERT_TRUE(whole);
      auto expected = apply_size_policy(std::move(*whole), Resolution::automatic, scale);
      ASSERT_TRUE(expected);
      ASSERT_EQ(frame->get().width, expected->width);
      ASSERT_EQ(frame->get().pixels, expected->pixels);

      auto a = encode_frame_diff(told, frame->get(), 70, false, &changes);
      auto b = encode_frame_diff(hashing_all, frame->get(), 70, false);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->index(), b->index());
      if (auto* tiles = std::get_if<std::vector<EncodedTile>>(&*a)) {
        const auto& other = std::get<std::vector<EncodedTile>>(*b);
        ASSERT_EQ(tiles->size(), other.size());
        for (std::size_t i = 0; i < tiles->size(); ++i) {
          EXPECT_EQ((*tiles)[i].column, other[i].column);
          EXPECT_EQ((*tiles)[i].row, other[i].row);
          EXPECT_EQ((*tiles)[i].jpeg, other[i].jpeg);
        }
      }
      EXPECT_EQ(told.tile_hashes, hashing_all.tile_hashes);
    }
  }
}

// Told of the rows of a whole copy: keeps what each row held when it was told.
class RowsRecorder final : public RowsListener {
 public:
  void rows_final(const CapturedFrame& frame, std::uint32_t end) override {
    EXPECT_GT(end, told);
    EXPECT_LE(end, frame.height);
    const std::size_t stride = std::size_t{frame.width} * 4;
    seen.insert(seen.end(), frame.pixels.begin() + static_cast<std::ptrdiff_t>(told * stride),
                frame.pixels.begin() + static_cast<std::ptrdiff_t>(end * stride));
    told = end;
  }
  void rows_dropped() override { ++dropped; }

  std::uint32_t told = 0;
  int dropped = 0;
  std::vector<std::uint8_t> seen;
};

// A whole copy with a listener tells the rows in order, each one final when
// told (the cursor, across a strip's edge, drawn in already); the frame and
// its tile hashes are those of a copy without one. Through FrameCapture, the
// bands of a keyframe coded as the rows came give the bytes of the full
// frame coded after the copy; a copy of what changed, or a scaled frame,
// codes nothing on the way.
TEST_F(X11Capture, RowsOfAWholeCopyAreToldFinalWithTheCursorDrawnIn) {
  const CaptureRect screen{0, 0, 640, 480};
  const auto picture = make_picture(640, 480, 11);
  client.show(0, 0, picture);
  client.move_pointer(300, 126);
  auto capturer = make_screen_capturer(server.display());
  auto beside = make_screen_capturer(server.display());
  CapturedFrame frame;
  ChangedArea area;
  RowsRecorder recorder;
  area.listener = &recorder;
  ASSERT_TRUE(capturer->capture_changes_into(screen, frame, area));
  EXPECT_TRUE(area.whole);
  EXPECT_EQ(recorder.told, screen.height);
  EXPECT_EQ(recorder.dropped, 0);
  EXPECT_EQ(recorder.seen, frame.pixels);
  auto whole = beside->capture_rect(screen);
  ASSERT_TRUE(whole);
  EXPECT_EQ(frame.pixels, whole->pixels);
  EXPECT_NE(colours(frame, 280, 106, 40, 40), colours(picture, 280, 106, 40, 40));  // the cursor
  ASSERT_EQ(area.tile_hashes.size(), 10u * 8u);
  for (std::uint32_t i = 0; i < area.tile_hashes.size(); ++i) {
    EXPECT_EQ(area.tile_hashes[i], tile_hash(frame, i % 10, i / 10)) << i;
  }

  FrameCapture frames;
  DifferState differ;
  DifferState plain;
  struct Step {
    const char* what;
    std::function<void()> act;
    std::uint8_t scale;
    bool coded;  // the full frame's bands coded during the copy
  };
  const Step steps[] = {
      {"first frame", [] {}, 100, true},
      {"redrawn all over", [&] { client.show(0, 0, make_picture(640, 480, 12)); }, 100, true},
      {"a window drawn", [&] { client.show(300, 250, make_picture(90, 60, 5)); }, 100, false},
      {"redrawn, scaled", [&] { client.show(0, 0, make_picture(640, 480, 13)); }, 70, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    auto captured = frames.capture(*capturer, screen, Resolution::automatic, step.scale, 70);
    ASSERT_TRUE(captured);
    EXPECT_EQ(frames.changes().full_frame != nullptr, step.coded);
    auto a = encode_frame_diff(differ, captured->get(), 70, true, &frames.changes());
    auto b = encode_frame_diff(plain, captured->get(), 70, true);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::get<FullFrameJpeg>(*a).jpeg, std::get<FullFrameJpeg>(*b).jpeg);
    EXPECT_EQ(differ.tile_hashes, plain.tile_hashes);
  }
}

// The same for a monitor that does not start at the origin, with and without
// shared memory: drawings are clipped to it and moved into its coordinates.
TEST_F(X11Capture, KeptFrameOfAMonitorAwayFromTheOrigin) {
  const CaptureRect monitor{40, 40, 320, 240};
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm);
    auto capturer = x11::make_x11_capturer(server.display(), shm);
    auto beside = make_screen_capturer(server.display());
    FrameCapture frames;
    ASSERT_TRUE(frames.capture(*capturer, monitor, Resolution::automatic, 100));
    client.show(300, 250, make_picture(100, 70, shm ? 11 : 12));  // partly inside
    client.show(500, 400, make_picture(50, 50, 13));              // outside
    auto frame = frames.capture(*capturer, monitor, Resolution::automatic, 100);
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frames.changes().whole);
    for (const CaptureRect& r : frames.changes().rects) {
      EXPECT_LE(r.left + r.width, monitor.width);
      EXPECT_LE(r.top + r.height, monitor.height);
    }
    auto whole = beside->capture_rect(monitor);
    ASSERT_TRUE(whole);
    EXPECT_EQ(frame->get().pixels, whole->pixels);
  }
}

TEST_F(X11Capture, WaitingForAChangeEndsWhenSomethingIsDrawn) {
  using namespace std::chrono_literals;
  auto capturer = make_screen_capturer(server.display());
  FrameCapture frames;
  ASSERT_TRUE(frames.capture(*capturer, {0, 0, 640, 480}, Resolution::automatic, 100));
  EXPECT_TRUE(capturer->reports_changes());
  EXPECT_FALSE(capturer->wait_for_change(30ms));
  client.show(10, 10, make_picture(40, 30, 3));
  EXPECT_TRUE(capturer->wait_for_change(5s));
  ASSERT_TRUE(frames.capture(*capturer, {0, 0, 640, 480}, Resolution::automatic, 100));
  EXPECT_FALSE(capturer->wait_for_change(30ms));  // the capture took the change in
  // Capturing with the pointer over the screen draws nothing itself.
  client.move_pointer(320, 240);
  ASSERT_TRUE(frames.capture(*capturer, {0, 0, 640, 480}, Resolution::automatic, 100));
  ASSERT_TRUE(frames.capture(*capturer, {0, 0, 640, 480}, Resolution::automatic, 100));
  EXPECT_FALSE(capturer->wait_for_change(30ms));
}

// Capture → packets → viewer canvas, for a full frame and then for changed tiles.
// JPEG at quality 80 with 4:2:0 chroma keeps these hard-edged pictures above
// 28 dB PSNR; a tile in the wrong place or a wrong pixel order gives far less.
constexpr double kMinPsnr = 28.0;
TEST_F(X11Capture, RoundTripThroughPacketsMatchesTheScreen) {
  auto capturer = make_screen_capturer(server.display());
  DifferState differ;
  TileCanvas canvas;

  auto first = capture_monitor(*capturer, "primary");
  ASSERT_TRUE(first);
  auto delta = encode_frame_diff(differ, *first, 80, false);
  ASSERT_TRUE(delta);
  ASSERT_TRUE(std::holds_alternative<FullFrameJpeg>(*delta));
  auto full = parse_frame_packet(encode_full_frame_packet(
      first->width, first->height, std::get<FullFrameJpeg>(*delta).jpeg, 80, 1));
  ASSERT_TRUE(full);
  ASSERT_TRUE(canvas.load_jpeg(std::get<FullFramePacket>(*full).jpeg));
  EXPECT_GT(psnr(*canvas.pixels, first->pixels), kMinPsnr);

  // Change a part of the screen: only its tiles travel.
  const auto patch = make_picture(100, 70, 90);
  client.show(300, 250, patch);
  auto second = capture_monitor(*capturer, "primary");
  ASSERT_TRUE(second);
  auto tiles = encode_frame_diff(differ, *second, 80, false);
  ASSERT_TRUE(tiles);
  ASSERT_TRUE(std::holds_alternative<std::vector<EncodedTile>>(*tiles));
  const auto& list = std::get<std::vector<EncodedTile>>(*tiles);
  EXPECT_GE(list.size(), 4u);
  EXPECT_LT(list.size(), 20u);
  auto packet =
      parse_frame_packet(encode_tiles_packet(second->width, second->height, kTileSize, list, 2));
  ASSERT_TRUE(packet);
  const auto& parsed = std::get<TilesPacket>(*packet);
  ASSERT_TRUE(canvas.apply_tiles(parsed.width, parsed.height, parsed.tile_size, parsed.tiles));
  EXPECT_GT(psnr(*canvas.pixels, second->pixels), kMinPsnr);
  EXPECT_GT(psnr(colours(CapturedFrame{*canvas.pixels, 640, 480}, 300, 250, 100, 70),
                 colours(patch, 0, 0, 100, 70)),
            kMinPsnr);
}

}  // namespace
}  // namespace ty::screen_capture
