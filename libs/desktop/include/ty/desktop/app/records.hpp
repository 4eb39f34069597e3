#pragma once
// The records that commands resolve with and that events carry, and their
// JSON texts: compact, keys in a fixed order, every key always written, an
// absent value as null. The records of other modules (client status, monitor
// list, branding, ...) are written here too, so the interface's vocabulary is
// defined in one place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ty/session/client/client_state.hpp"
#include "ty/protocol/permissions.hpp"
#include "ty/core/app_info.hpp"
#include "ty/core/branding.hpp"
#include "ty/core/time.hpp"
#include "ty/desktop/files/transfer_view.hpp"
#include "ty/desktop/app/json_writer.hpp"
#include "ty/screen_capture/monitor_list.hpp"
#include "ty/update/check.hpp"
#include "ty/update/download.hpp"
#include "ty/update/install.hpp"

namespace ty::desktop::app {

using core::AppInfo;
using core::Branding;
using core::PingReply;
using files::FileTransferView;
using protocol::files::DirEntry;
using protocol::files::DirListing;
using screen_capture::MonitorInfo;
using screen_capture::MonitorListMessage;
using ty::protocol::Permissions;
using ty::session::ClientStatus;
using ty::session::PendingRequest;

struct RuntimeStatus {
  std::string config_source;
  std::string branding_source;
  std::string log_directory;
  std::string data_directory;
  std::string locale;
  std::string theme;
};

struct BrandingReply {
  Branding branding;
  std::string source;
};

struct ElevationStatus {
  bool supported = true;
  bool elevated = false;
};

// "idle" until the first presence registration, then its result.
struct DirectoryStatus {
  std::string state = "idle";
};

struct PerfBudgets {
  std::uint64_t max_frame_queue_hint = 64;
  std::uint64_t idle_poll_secs = 5;
  std::uint64_t session_poll_secs = 1;
};

struct PerfSnapshot {
  std::string mode;  // "idle", "active" or "session"
  std::optional<std::uint64_t> startup_ms;
  std::uint64_t uptime_ms = 0;
  std::optional<float> cpu_percent;
  std::optional<double> ram_working_set_mb;
  std::optional<double> ram_private_mb;
  std::uint64_t poll_interval_secs = 5;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> latency_ms;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint32_t> ping_ms;
  std::optional<std::uint32_t> packet_loss_pct;
  PerfBudgets budgets;
};

// The figures of the running viewer stream.
struct LiveStats {
  std::uint32_t ping_ms = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t packet_loss_pct = 0;
};

using update::InstallPlan;
using update::StagedUpdate;
using update::UpdateStatus;

struct ChatMessageView {
  std::string message_id;
  std::string session_id;
  std::string sender;  // "client" or "viewer"
  std::string text;
  core::u128 timestamp_unix_ms = 0;
  std::string status;  // "sent", "received", "stored", "denied" or "failed"
  std::optional<std::string> error;
};

struct ChatTyping {
  bool active = false;
};

struct ClipboardShare {
  std::string direction;  // "send" or "receive"
  std::string status;     // "sent", "applied", "requested", "denied" or "failed"
  std::string preview;
  std::uint64_t chars = 0;
  std::optional<std::string> error;
};

struct ScreenFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string jpeg_base64;
  std::uint32_t fps = 0;
  std::uint32_t ping_ms = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t latency_ms = 0;
  std::uint32_t packet_loss_pct = 0;
  std::string connection_quality;  // "excellent", "good", "fair" or "poor"
  std::uint8_t encode_quality = 0;
};

struct SessionEnded {
  std::string reason;  // "remote" or "expired"
};

// Each record as one JSON value inside a larger text.
void write_json(JsonWriter& out, const PingReply& record);
void write_json(JsonWriter& out, const AppInfo& record);
void write_json(JsonWriter& out, const RuntimeStatus& record);
void write_json(JsonWriter& out, const Branding& record);
void write_json(JsonWriter& out, const BrandingReply& record);
void write_json(JsonWriter& out, const ElevationStatus& record);
void write_json(JsonWriter& out, const DirectoryStatus& record);
void write_json(JsonWriter& out, const PerfBudgets& record);
void write_json(JsonWriter& out, const PerfSnapshot& record);
void write_json(JsonWriter& out, const UpdateStatus& record);
// The download's reply: keys in byte order, with `ok` and `verified` true.
void write_json(JsonWriter& out, const StagedUpdate& record);
void write_json(JsonWriter& out, const InstallPlan& record);
void write_json(JsonWriter& out, const ty::protocol::Permissions& record);
void write_json(JsonWriter& out, const PendingRequest& record);
void write_json(JsonWriter& out, const ClientStatus& record);
void write_json(JsonWriter& out, const FileTransferView& record);
void write_json(JsonWriter& out, const DirEntry& record);
void write_json(JsonWriter& out, const DirListing& record);
void write_json(JsonWriter& out, const ChatMessageView& record);
void write_json(JsonWriter& out, const ChatTyping& record);
void write_json(JsonWriter& out, const ClipboardShare& record);
void write_json(JsonWriter& out, const ScreenFrame& record);
void write_json(JsonWriter& out, const MonitorInfo& record);
void write_json(JsonWriter& out, const MonitorListMessage& record);
void write_json(JsonWriter& out, const SessionEnded& record);

template <class T>
void write_json(JsonWriter& out, const std::vector<T>& list) {
  out.begin_array();
  for (const T& item : list) write_json(out, item);
  out.end_array();
}

// The whole JSON text of one record or list.
template <class T>
std::string to_json_text(const T& record) {
  JsonWriter out;
  write_json(out, record);
  return out.take();
}

}  // namespace ty::desktop::app
