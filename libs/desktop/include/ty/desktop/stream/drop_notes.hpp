#pragma once
// The note a stream thread keeps of the peer's messages it dropped: each kind
// is logged once for the life of the stream, so a peer that floods one kind
// of bad message cannot flood the log.
#include <set>
#include <string>
#include <string_view>

namespace ty::desktop::stream {

class DropNotes {
 public:
  // Logs "peer message dropped" (DEBUG) the first time `kind` is seen.
  void note(std::string_view kind, std::string_view detail);

 private:
  std::set<std::string, std::less<>> seen_;  // at most the few kinds the threads name
};

}  // namespace ty::desktop::stream
