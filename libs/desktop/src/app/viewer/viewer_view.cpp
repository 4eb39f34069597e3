// The JSON form of the viewer's status record.
#include "ty/desktop/app/json_writer.hpp"
#include "ty/desktop/app/viewer/viewer_book.hpp"

namespace ty::desktop::app {

namespace {

// Writes just the array, so the caller must have written its key first. The order is the one
// build_viewer_view chose, the IDs are already formatted, and an empty list gives an empty array.
void write_devices(JsonWriter& out, const std::vector<DeviceView>& devices) {
  out.begin_array();
  for (const auto& device : devices) {
    out.begin_object();
    out.key("displayId").string(device.display_id);
    out.key("favorite").boolean(device.favorite);
    // The same spelling as in the saved book, so a change to the json names reaches both the file
    // and this record.
    out.key("lastStatus").string(last_status_json_name(device.last_status));
    out.key("lastAttemptUnixMs").number(device.last_attempt_unix_ms);
    out.end_object();
  }
  out.end_array();
}

}  // namespace

// Writes the members in a fixed order and takes the text once the outer object is closed. The
// password is not part of the record, only whether there is one.
std::string to_json_text(const ViewerStateView& view) {
  JsonWriter out;
  out.begin_object();
  out.key("username").string(view.username);
  out.key("deviceName").string(view.device_name);
  out.key("hasPassword").boolean(view.has_password);
  // Uses the view column of the names, where value 0 reads "idle" and not "saved".
  out.key("status").string(view_status_name(view.status));
  out.key("recent");
  write_devices(out, view.recent);
  out.key("favorites");
  write_devices(out, view.favorites);
  out.key("signalingReady").boolean(view.signaling_ready);
  out.key("remoteDesktopReady").boolean(view.remote_desktop_ready);
  out.key("sessionId").optional(view.session_id);
  out.key("sessionExpiresUnixMs").number(view.session_expires_unix_ms);
  out.key("channelEncrypted").boolean(view.channel_encrypted);
  out.key("screenSharing").boolean(view.screen_sharing);
  out.key("mouseEnabled").boolean(view.mouse_enabled);
  out.key("keyboardEnabled").boolean(view.keyboard_enabled);
  out.key("filesEnabled").boolean(view.files_enabled);
  out.key("clipboardEnabled").boolean(view.clipboard_enabled);
  out.key("chatEnabled").boolean(view.chat_enabled);
  out.key("adminEnabled").boolean(view.admin_enabled);
  out.key("captureResolution").string(view.capture_resolution);
  // A string and not a number, because the setting can also be "automatic".
  out.key("captureFps").string(view.capture_fps);
  out.key("captureMonitor").string(view.capture_monitor);
  out.end_object();
  return out.take();
}

}  // namespace ty::desktop::app
