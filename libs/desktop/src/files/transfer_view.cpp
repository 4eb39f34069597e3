/*
 * Turns transfer records and file notices into JSON and passes each to the emitter under an event
 * name. emit_file_effects sends the transfer views first and the notices after them, both in
 * stored order, with write_transfer_view_json building each view's payload. Text values written
 * here go through display_text before they reach the writer.
 */
#include "ty/desktop/files/transfer_view.hpp"

#include "ty/desktop/files/file_names.hpp"
#include "ty/protocol/files/json_text_writer.hpp"

namespace ty::desktop::files {

FileTransferView FileTransferView::make(std::string transfer_id, std::string name,
                                        std::uint64_t size, std::string direction,
                                        std::string status) {
  // Progress, speed, time left, path, error and by_remote are not arguments, so they keep the
  // struct's initial values until the caller sets them.
  FileTransferView view;
  view.transfer_id = std::move(transfer_id);
  view.name = std::move(name);
  view.size = size;
  view.direction = std::move(direction);
  view.status = std::move(status);
  return view;
}

std::string write_transfer_view_json(const FileTransferView& view) {
  protocol::files::JsonTextWriter w(256);
  auto text = [&](std::string_view key, std::string_view value) {
    w.key(key);
    w.string(display_text(value));
  };
  // An absent value is still written, as null, so the object has the same keys for every view.
  auto optional_text = [&](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
      w.string(display_text(*value));
    else
      w.null();
  };
  w.begin_object();
  text("transferId", view.transfer_id);
  text("name", view.name);
  w.key("size");
  w.number(view.size);
  w.key("bytesDone");
  w.number(view.bytes_done);
  text("direction", view.direction);
  text("status", view.status);
  w.key("speedBps");
  w.number(view.speed_bps);
  w.key("etaSecs");
  w.number(view.eta_secs);
  optional_text("path", view.path);
  optional_text("error", view.error);
  w.key("byRemote");
  w.boolean(view.by_remote);
  w.end_object();
  return std::move(w).take();
}

void emit_file_effects(const FileEventEmitter& emit, const FileEffects& effects) {
  if (!emit) return;
  for (const FileTransferView& view : effects.views)
    emit("file-transfer", write_transfer_view_json(view));
  for (const FileUiNotice& notice : effects.notices) {
    if (const auto* browse = std::get_if<RemoteBrowse>(&notice)) {
      // The payload is a bare JSON string, not an object.
      protocol::files::JsonTextWriter w(browse->path.size() + 8);
      w.string(display_text(browse->path));
      emit("remote-browse", std::move(w).take());
    } else if (const auto* dir = std::get_if<RemoteDir>(&notice)) {
      // A listing that yields no JSON emits nothing, and the loop goes on with the next notice.
      if (auto json = protocol::files::write_dir_listing_json(dir->listing))
        emit("remote-dir", *json);
    }
  }
}

}  // namespace ty::desktop::files
