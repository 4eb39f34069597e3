/*
 * Turns the application's records into JSON objects, one write_json overload per record type, all
 * writing to the JsonWriter passed in by the caller. A nested record is written by emitting its
 * key and then calling the function for its type, which supplies the value. The output stays well
 * formed only while a key is followed by exactly one value and an opened object or array is closed
 * again. The key strings are what a reader of the JSON looks up, so renaming one changes the
 * format even if the C++ field keeps its name.
 */
#include "ty/desktop/app/records.hpp"

namespace ty::desktop::app {

void write_json(JsonWriter& out, const PingReply& record) {
  out.begin_object();
  out.key("ok").boolean(record.ok);
  out.key("message").string(record.message);
  out.key("backend").string(record.backend);
  out.key("phase").number(record.phase);
  out.key("elapsedMs").number(record.elapsed_ms);
  out.key("unixMs").number(record.unix_ms);
  out.end_object();
}

void write_json(JsonWriter& out, const AppInfo& record) {
  out.begin_object();
  out.key("appKind").string(record.app_kind);
  out.key("appName").string(record.app_name);
  out.key("version").string(record.version);
  out.key("phase").number(record.phase);
  out.key("os").string(record.os);
  out.key("arch").string(record.arch);
  out.key("debug").boolean(record.debug);
  out.end_object();
}

void write_json(JsonWriter& out, const RuntimeStatus& record) {
  out.begin_object();
  out.key("configSource").string(record.config_source);
  out.key("brandingSource").string(record.branding_source);
  out.key("logDirectory").string(record.log_directory);
  out.key("dataDirectory").string(record.data_directory);
  out.key("locale").string(record.locale);
  out.key("theme").string(record.theme);
  out.end_object();
}

namespace {

// Shared by the light and the dark theme, so both carry the same six keys. It writes a complete
// object and no key, so the caller has to have written the key just before.
void write_theme(JsonWriter& out, const core::ThemeColors& colors) {
  out.begin_object();
  out.key("bg").string(colors.bg);
  out.key("surface").string(colors.surface);
  out.key("surfaceAlt").string(colors.surface_alt);
  out.key("text").string(colors.text);
  out.key("muted").string(colors.muted);
  out.key("border").string(colors.border);
  out.end_object();
}

}  // namespace

void write_json(JsonWriter& out, const Branding& record) {
  out.begin_object();
  out.key("appName").string(record.app_name);
  out.key("shortName").string(record.short_name);
  out.key("viewerName").string(record.viewer_name);
  out.key("company").string(record.company);
  out.key("clientWindowTitle").string(record.client_window_title);
  out.key("viewerWindowTitle").string(record.viewer_window_title);
  out.key("logoText").string(record.logo_text);
  // The colors object is opened by hand rather than through an overload of its own, which is why
  // this function ends with two end_object calls: the first closes the colors, the second the
  // record.
  out.key("colors").begin_object();
  const core::BrandColors& c = record.colors;
  out.key("primary").string(c.primary);
  out.key("primaryHover").string(c.primary_hover);
  out.key("accent").string(c.accent);
  out.key("success").string(c.success);
  out.key("warning").string(c.warning);
  out.key("danger").string(c.danger);
  out.key("light");
  write_theme(out, c.light);
  out.key("dark");
  write_theme(out, c.dark);
  out.end_object();
  out.end_object();
}

// The source stands beside the branding object, not inside it, so the nested object has the same
// shape as a Branding written on its own.
void write_json(JsonWriter& out, const BrandingReply& record) {
  out.begin_object();
  out.key("branding");
  write_json(out, record.branding);
  out.key("source").string(record.source);
  out.end_object();
}

// Two separate flags let a reader tell a program that is not elevated from one that has no support
// for it.
void write_json(JsonWriter& out, const ElevationStatus& record) {
  out.begin_object();
  out.key("supported").boolean(record.supported);
  out.key("elevated").boolean(record.elevated);
  out.end_object();
}

void write_json(JsonWriter& out, const DirectoryStatus& record) {
  out.begin_object();
  out.key("state").string(record.state);
  out.end_object();
}

void write_json(JsonWriter& out, const PerfBudgets& record) {
  out.begin_object();
  out.key("maxFrameQueueHint").number(record.max_frame_queue_hint);
  out.key("idlePollSecs").number(record.idle_poll_secs);
  out.key("sessionPollSecs").number(record.session_poll_secs);
  out.end_object();
}

// The figures that build_perf_snapshot can leave unset go through optional: the startup time, the
// processor and memory samples and the live figures. The mode, the uptime and the poll interval
// are filled in for every snapshot and are written directly.
void write_json(JsonWriter& out, const PerfSnapshot& record) {
  out.begin_object();
  out.key("mode").string(record.mode);
  out.key("startupMs").optional(record.startup_ms);
  out.key("uptimeMs").number(record.uptime_ms);
  out.key("cpuPercent").optional(record.cpu_percent);
  out.key("ramWorkingSetMb").optional(record.ram_working_set_mb);
  out.key("ramPrivateMb").optional(record.ram_private_mb);
  out.key("pollIntervalSecs").number(record.poll_interval_secs);
  out.key("fps").optional(record.fps);
  out.key("latencyMs").optional(record.latency_ms);
  out.key("bitrateKbps").optional(record.bitrate_kbps);
  out.key("pingMs").optional(record.ping_ms);
  out.key("packetLossPct").optional(record.packet_loss_pct);
  // build_perf_snapshot does not set the budgets, so a snapshot that comes straight from it
  // carries the defaults of the record here.
  out.key("budgets");
  write_json(out, record.budgets);
  out.end_object();
}

void write_json(JsonWriter& out, const UpdateStatus& record) {
  out.begin_object();
  out.key("updateAvailable").boolean(record.update_available);
  out.key("currentVersion").string(record.current_version);
  out.key("latestVersion").string(record.latest_version);
  // The channel and the package kind go out as names, so the JSON does not depend on the numeric
  // values of the enumerators.
  out.key("channel").string(update::channel_name(record.channel));
  out.key("packageKind").string(update::kind_name(record.package_kind));
  out.key("verified").boolean(record.verified);
  out.key("detail").string(record.detail);
  out.end_object();
}

void write_json(JsonWriter& out, const StagedUpdate& record) {
  out.begin_object();
  out.key("kind").string(update::kind_name(record.package.kind));
  // This flag and the verified flag below are constants, not fields of the record. A StagedUpdate
  // may therefore be written only once staging and verification have succeeded; a failure has to
  // be reported in some other way.
  out.key("ok").boolean(true);
  out.key("path").string(record.path.string());
  out.key("verified").boolean(true);
  out.key("version").string(record.package.version);
  out.end_object();
}

void write_json(JsonWriter& out, const InstallPlan& record) {
  out.begin_object();
  out.key("kind").string(record.kind);
  out.key("command").string(record.command);
  // Arguments stay separate elements in their original order, so one with a space needs no
  // quoting: -i and "a b" give a two-element array. A plan without arguments gives an empty array.
  out.key("args").begin_array();
  for (const std::string& arg : record.args) out.string(arg);
  out.end_array();
  out.key("packagePath").string(record.package_path);
  out.key("note").string(record.note);
  out.end_object();
}

// Driven by the field table, which pairs a JSON name with a pointer to a boolean member. A
// permission added to the table shows up here without a change to this function, and one left out
// of it is not written.
void write_json(JsonWriter& out, const ty::protocol::Permissions& record) {
  out.begin_object();
  for (const auto& field : ty::protocol::kPermissionFields) {
    out.key(field.name).boolean(record.*field.member);
  }
  out.end_object();
}

void write_json(JsonWriter& out, const PendingRequest& record) {
  out.begin_object();
  out.key("requestId").string(record.request_id);
  out.key("viewerLabel").string(record.viewer_label);
  out.key("createdUnixMs").number(record.created_unix_ms);
  out.key("testOnly").boolean(record.test_only);
  out.end_object();
}

void write_json(JsonWriter& out, const ClientStatus& record) {
  out.begin_object();
  out.key("displayId").string(record.display_id);
  out.key("publicKeyHex").string(record.public_key_hex);
  out.key("fingerprint").string(record.fingerprint);
  out.key("identitySource").string(record.identity_source);
  out.key("sessionTokenFingerprint").string(record.session_token_fingerprint);
  out.key("status").string(record.status);
  out.key("pendingRequest");
  // The key is already out at this point, so the absent case must still write a value; the
  // explicit null keeps pendingRequest present in every client status.
  if (record.pending_request) {
    write_json(out, *record.pending_request);
  } else {
    out.null();
  }
  // The three can flags are copied as they stand and not derived from the status text, so whoever
  // fills the record has to keep them in step with it.
  out.key("canAccept").boolean(record.can_accept);
  out.key("canReject").boolean(record.can_reject);
  out.key("canDisconnect").boolean(record.can_disconnect);
  out.key("signalingReady").boolean(record.signaling_ready);
  out.key("remoteDesktopReady").boolean(record.remote_desktop_ready);
  // The session id may be absent, while the expiry after it is written as a number in any case, so
  // a reader should test the id before using the expiry.
  out.key("secureSessionId").optional(record.secure_session_id);
  out.key("secureExpiresUnixMs").number(record.secure_expires_unix_ms);
  out.key("channelEncrypted").boolean(record.channel_encrypted);
  out.key("screenSharing").boolean(record.screen_sharing);
  out.key("permissions");
  write_json(out, record.permissions);
  out.end_object();
}

// Progress goes out as raw byte counts, so 512 of 2,048 bytes is left to the reader to show as 25
// percent. An empty file has size zero, which the reader must handle before dividing.
void write_json(JsonWriter& out, const FileTransferView& record) {
  out.begin_object();
  out.key("transferId").string(record.transfer_id);
  out.key("name").string(record.name);
  out.key("size").number(record.size);
  out.key("bytesDone").number(record.bytes_done);
  out.key("direction").string(record.direction);
  out.key("status").string(record.status);
  out.key("speedBps").number(record.speed_bps);
  out.key("etaSecs").number(record.eta_secs);
  out.key("path").optional(record.path);
  out.key("error").optional(record.error);
  out.key("byRemote").boolean(record.by_remote);
  out.end_object();
}

void write_json(JsonWriter& out, const DirEntry& record) {
  out.begin_object();
  out.key("name").string(record.name);
  out.key("path").string(record.path);
  out.key("isDir").boolean(record.is_dir);
  out.key("size").number(record.size);
  out.key("modifiedMs").number(record.modified_ms);
  out.end_object();
}

// A listing with an error still writes its path, entries and truncated flag, so a reader finds the
// same structure on success and failure.
void write_json(JsonWriter& out, const DirListing& record) {
  out.begin_object();
  out.key("requestId").string(record.request_id);
  out.key("path").string(record.path);
  out.key("parent").optional(record.parent);
  out.key("entries");
  write_json(out, record.entries);
  out.key("truncated").boolean(record.truncated);
  out.key("error").optional(record.error);
  out.end_object();
}

void write_json(JsonWriter& out, const ChatMessageView& record) {
  out.begin_object();
  out.key("messageId").string(record.message_id);
  out.key("sessionId").string(record.session_id);
  out.key("sender").string(record.sender);
  out.key("text").string(record.text);
  out.key("timestampUnixMs").number(record.timestamp_unix_ms);
  out.key("status").string(record.status);
  out.key("error").optional(record.error);
  out.end_object();
}

// A single flag is still wrapped in an object, so another key can be added later without changing
// the kind of value a reader receives.
void write_json(JsonWriter& out, const ChatTyping& record) {
  out.begin_object();
  out.key("active").boolean(record.active);
  out.end_object();
}

void write_json(JsonWriter& out, const ClipboardShare& record) {
  out.begin_object();
  out.key("direction").string(record.direction);
  out.key("status").string(record.status);
  out.key("preview").string(record.preview);
  // The count comes from its own field and is not measured from the preview here, so it can
  // describe a longer text than the preview shows.
  out.key("chars").number(record.chars);
  out.key("error").optional(record.error);
  out.end_object();
}

void write_json(JsonWriter& out, const ScreenFrame& record) {
  out.begin_object();
  out.key("width").number(record.width);
  out.key("height").number(record.height);
  // JSON has no binary type, so the image travels as Base64 text, which takes four characters for
  // three bytes, about a third more than the raw image.
  out.key("jpegBase64").string(record.jpeg_base64);
  // The live figures are plain numbers in a frame, whereas PerfSnapshot writes figures of the same
  // names as optional ones.
  out.key("fps").number(record.fps);
  out.key("pingMs").number(record.ping_ms);
  out.key("bitrateKbps").number(record.bitrate_kbps);
  out.key("latencyMs").number(record.latency_ms);
  out.key("packetLossPct").number(record.packet_loss_pct);
  out.key("connectionQuality").string(record.connection_quality);
  out.key("encodeQuality").number(record.encode_quality);
  out.end_object();
}

void write_json(JsonWriter& out, const MonitorInfo& record) {
  out.begin_object();
  out.key("index").number(record.index);
  out.key("width").number(record.width);
  out.key("height").number(record.height);
  out.key("left").number(record.left);
  out.key("top").number(record.top);
  out.key("primary").boolean(record.primary);
  out.end_object();
}

void write_json(JsonWriter& out, const MonitorListMessage& record) {
  out.begin_object();
  out.key("monitors");
  write_json(out, record.monitors);
  // The selection is text while the index of a MonitorInfo is a number, so a reader has to convert
  // one of them before comparing the two.
  out.key("selected").string(record.selected);
  out.end_object();
}

void write_json(JsonWriter& out, const SessionEnded& record) {
  out.begin_object();
  out.key("reason").string(record.reason);
  out.end_object();
}

}  // namespace ty::desktop::app
