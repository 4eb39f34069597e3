/*
 * Runs two real stores, a serving client and a viewer, against each other and checks whole
 * transfers from offer to audit entry. A test builds a Session over temporary folders, sets up a
 * transfer, then calls round or run_until to tick both stores, pass their messages across and move
 * the fake clock. Faults set on one end's outgoing channel act on what that end sends afterwards.
 * Some tests skip the channel and hand a frame straight to a store, to play a peer that breaks the
 * protocol. Results are read from the views each end collected, the store's own list and the files
 * on disk.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>

#include "support/in_process_channel.hpp"
#include "ty/desktop/files/sha256_stream.hpp"
#include "ty/desktop/files/transfer_store.hpp"
#include "ty/protocol/files/file_control.hpp"
#include "ty/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace control = ty::protocol::files::control;
using namespace ty::desktop::files;
using namespace ty::desktop::files::testing;
using ty::protocol::files::FileControl;

// A fixed seed gives the same bytes on every run, so a failure can be repeated. Each generator
// call supplies one byte, its low eight bits.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::string sha256_of(std::string_view bytes) {
  Sha256Stream hasher;
  hasher.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return hasher.finish_hex();
}

// Sorted because a directory iterator has no defined order. Hidden part files are listed too, so
// an empty result means no leftovers. The folder must exist, or the iterator throws.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_data(const Bytes& message) {
  return ty::protocol::files::rft1_frame_kind(message) == ty::protocol::files::Rft1Kind::Data;
}

// The decoded frame is dereferenced without a check, so pass data frames here. The drop rules
// below test is_data first for that reason.
std::uint64_t data_offset(const Bytes& message) {
  return ty::protocol::files::decode_data_frame(message)->offset;
}

// The test framework builds a new fixture for each test, so no files carry over from one to the
// next. The temporary folder has to stay the first member, because the paths after it are computed
// from it in declaration order.
class TransferStoreTest : public ::testing::Test {
 protected:
  ty::testing::TempDir temp;
  fs::path client_base = temp.path() / "client" / "transfers";
  fs::path viewer_base = temp.path() / "viewer" / "transfers";
  fs::path outbox = temp.path() / "outbox";
  fs::path inbox = temp.path() / "inbox";

  // The two base folders are left uncreated here. A test that needs a file in one beforehand has
  // to create the folder itself.
  void SetUp() override {
    fs::create_directories(outbox);
    fs::create_directories(inbox);
  }

  // The viewer offers a file; the client's user accepts it into its base folder.
  std::string offer_and_accept(Session& s, const fs::path& file) {
    // The send must be registered in the viewer's store before its offer goes out, or the later
    // Accept would find no send to start. The same id then names the transfer at both ends.
    const std::string id = new_transfer_id();
    auto pending = s.viewer.store.prepare_file_send(id, file, false);
    EXPECT_TRUE(pending);
    // The offer names no target folder, which is what makes the client hold it as "offered" until
    // accept_offer is called.
    Session::send(s.viewer, encode_offer(id, pending->name, pending->size, std::nullopt));
    EXPECT_TRUE(s.run_until([&] { return s.client.last(id, "offered") != nullptr; }));
    auto accepted = s.client.store.accept_offer(id);
    EXPECT_TRUE(accepted);
    // This queues the Accept without delivering it. On an undelayed channel the next round brings
    // it to the viewer, after the viewer's tick of that round, so the first data goes out one
    // round later still.
    if (accepted) Session::send(s.client, accepted->frame);
    return id;
  }
};

// Chunks are 200,000 bytes, so 200,001 makes a second chunk of a single byte and 3,000,000 makes
// 15 chunks. Whatever the channel does to them, both ends must report completion and the bytes
// must match.
TEST_F(TransferStoreTest, FilesOfEverySizeArriveIntactOverAFaultyChannel) {
  struct Case {
    std::size_t size;
    const char* faults;
  };
  const Case cases[] = {{1, "drop"},
                        {200'001, "drop"},
                        {3'000'000, "drop"},
                        {200'001, "reorder"},
                        {3'000'000, "reorder+delay"},
                        {3'000'000, "drop-acks"}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.faults);
    // A folder for each row, because every row sends "report.bin" and a shared one would make the
    // later files collide and be numbered.
    ty::testing::TempDir dir;
    Session s(dir.path() / "client", dir.path() / "viewer");
    const std::string faults = c.faults;
    if (faults == "drop") {
      // Lose the second data frame (the first of a one-chunk file) once.
      const std::size_t lose = c.size > 200'000 ? 1 : 0;
      // The counter moves for data frames alone, since the test before it short-circuits. Once it
      // has passed the chosen frame nothing matches again, so the resent copy gets through.
      s.viewer.out.drop = [lose, seen = std::size_t{0}](const Bytes& m, std::size_t) mutable {
        return is_data(m) && seen++ == lose;
      };
    } else if (faults == "drop-acks") {
      // The index counts all messages the client sends, so numbers 1, 4, 7 and so on are lost. A
      // Progress carries the total position held, so a later one makes up for one that vanished.
      s.client.out.drop = [](const Bytes&, std::size_t index) { return index % 3 == 1; };
    } else {
      // The order is reversed within a round. Four chunks sent in one tick arrive last first, so
      // just the fourth to arrive can be the one the receiver is waiting for.
      s.viewer.out.reorder = s.client.out.reorder = true;
      if (faults.find("delay") != std::string::npos)
        s.client.out.delay_rounds = s.viewer.out.delay_rounds = 3;
    }
    const std::string bytes = random_bytes(c.size, seed++);
    const fs::path source = dir.write("report.bin", bytes);
    const std::string id = offer_and_accept(s, source);
    // The two ends finish at different moments, so both are awaited before either one's files and
    // audits are examined.
    ASSERT_TRUE(s.run_until(
        [&] { return s.client.last(id, "completed") && s.viewer.last(id, "completed"); }));

    const fs::path received = dir.path() / "client" / "report.bin";
    // Comparing digests keeps a failure readable: it prints two short strings instead of megabytes
    // of random bytes.
    EXPECT_EQ(sha256_of(ty::testing::read_file(received)), sha256_of(bytes));
    EXPECT_EQ(names_in(dir.path() / "client"),
              std::vector<std::string>{"report.bin"});  // no temporary left
    EXPECT_EQ(s.client.last(id, "completed")->bytes_done, c.size);
    EXPECT_EQ(s.viewer.last(id, "completed")->bytes_done, c.size);
    EXPECT_EQ(s.client.last(id, "completed")->path, received.string());
    // Exactly one audit entry at each end, however many chunks or acknowledgements had to be
    // repeated.
    ASSERT_EQ(s.viewer.audits.size(), 1u);
    ASSERT_EQ(s.client.audits.size(), 1u);
    EXPECT_EQ(s.viewer.audits[0].action, "file.transfer");
    EXPECT_EQ(s.viewer.audits[0].detail, "name=report.bin;size=" + std::to_string(c.size) +
                                             ";direction=send;status=completed;transfer=" +
                                             id.substr(0, 8) + ";by_remote=false");
    EXPECT_EQ(s.client.audits[0].session_id, s.client.out.session_id());
    // A finished transfer leaves the store's list. Its outcome lives on in the views that were
    // handed out.
    EXPECT_TRUE(s.viewer.store.list_transfers()->empty());
    EXPECT_TRUE(s.client.store.list_transfers()->empty());
  }
}

TEST_F(TransferStoreTest, LostChunkIsAnsweredByProgressAndResentAfterFiveWholeSeconds) {
  Session s(client_base, viewer_base);
  s.step = std::chrono::milliseconds(0);  // time moves only when the test says so
  bool lost = false;
  // The assignment in the return both marks the loss and yields true, so the chunk at 200,000 is
  // lost the first time and its resend passes.
  s.viewer.out.drop = [&lost](const Bytes& m, std::size_t) {
    if (lost || !is_data(m) || data_offset(m) != 200'000) return false;
    return lost = true;
  };
  const std::string id =
      offer_and_accept(s, temp.write("outbox/a.bin", random_bytes(1'000'000, 7)));
  s.round();  // Accept arrives
  s.round();  // chunks 0, 200000 (lost), 400000, 600000 go out and arrive
  const auto replies = s.client.out.sent_controls();
  // The Accept plus one Progress for each of the three chunks that arrived make at least four.
  ASSERT_GE(replies.size(), 4u);
  // The chunk after the gap is answered with the position the receiver holds.
  EXPECT_EQ(replies[replies.size() - 2], FileControl(control::Progress{id, 200'000}));
  EXPECT_EQ(replies.back(), FileControl(control::Progress{id, 200'000}));

  // Cleared so that the count below covers just what goes out from here on, which is the fifth and
  // last chunk at 800,000.
  s.viewer.out.clear_sent();
  for (int i = 0; i < 3; ++i) s.round();  // chunk 800000, then the window is full
  s.clock.advance(std::chrono::milliseconds(4900));
  s.round();
  EXPECT_EQ(s.viewer.out.data_frames_sent(), 1u);  // 4.9 s is not yet 5 whole seconds
  // Brings the total wait to 4.9 + 0.1 = 5.0 s. The log is cleared before the round so that its
  // first entry is the first resent frame.
  s.clock.advance(std::chrono::milliseconds(100));
  s.viewer.out.clear_sent();
  s.round();
  const auto resent = s.viewer.out.sent();
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(data_offset(resent.front()), 200'000u);  // from the acknowledged offset
  // With a step of zero no further waiting time could pass during run_until, so the clock has to
  // move again.
  s.step = std::chrono::milliseconds(100);
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "completed") != nullptr; }));
}

TEST_F(TransferStoreTest, SenderWithoutAcknowledgementsStopsAtTheWindowAndRewinds) {
  Session s(client_base, viewer_base);
  s.step = std::chrono::milliseconds(0);
  const std::string id =
      offer_and_accept(s, temp.write("outbox/big.bin", random_bytes(3'000'000, 3)));
  s.round();  // Accept arrives at the viewer
  // Drops are decided when a message is sent, so the Accept, already delivered, is unaffected.
  // From here on the sender's acknowledged offset stays at 0.
  s.client.out.drop = [](const Bytes&, std::size_t) {
    return true;
  };  // no acknowledgement gets back
  s.viewer.out.clear_sent();
  // Five ticks of four chunks would have room for the whole file of 15. The count stops at 8
  // because 8 x 200,000 bytes fill the window.
  for (int i = 0; i < 5; ++i) s.round();
  EXPECT_EQ(s.viewer.out.data_frames_sent(), 8u);  // 4 per tick up to 1,600,000 bytes
  s.clock.advance(std::chrono::seconds(5));
  s.viewer.out.clear_sent();
  s.round();
  // After the wait the sender starts again at the acknowledged offset, 0, and the limit of four
  // chunks per tick holds for resends too.
  ASSERT_EQ(s.viewer.out.data_frames_sent(), 4u);
  EXPECT_EQ(data_offset(s.viewer.out.sent().front()), 0u);
  EXPECT_EQ(s.viewer.last(id, "completed"), nullptr);
}

TEST_F(TransferStoreTest, DigestMismatchFailsAndLeavesNoFile) {
  Session s(client_base, viewer_base);
  // Data frames don't decode as control messages and pass through unchanged, so the content
  // arrives whole and the digest is the one thing that is wrong.
  s.viewer.out.rewrite = [](Bytes& m) {
    auto control = ty::protocol::files::decode_control_frame(m);
    if (control && std::holds_alternative<control::Complete>(*control)) {
      auto complete = std::get<control::Complete>(*control);
      complete.sha256_hex = std::string(64, '0');
      m = *ty::protocol::files::encode_control_frame(complete);
    }
  };
  const std::string id = offer_and_accept(s, temp.write("outbox/a.bin", random_bytes(500'000, 9)));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "failed") != nullptr; }));
  const auto* failed = s.client.last(id, "failed");
  EXPECT_EQ(failed->error, "Dosya bütünlüğü doğrulanamadı.");
  EXPECT_EQ(failed->path, std::nullopt);
  // The bytes had all been written by then, so this shows that the part file is deleted and not
  // renamed to its final name.
  EXPECT_TRUE(names_in(client_base).empty());
  // A failed receive adds no audit entry on the client.
  EXPECT_TRUE(s.client.audits.empty());
}

TEST_F(TransferStoreTest, CompleteBeforeAllBytesFailsEvenWithTheRightDigest) {
  Session s(client_base, viewer_base);
  const std::string bytes = random_bytes(300'000, 4);
  // The file has two chunks, at 0 and 200,000. The second is lost on every attempt, so the client
  // holds at most 200,000 of the 300,000 bytes.
  s.viewer.out.drop = [](const Bytes& m, std::size_t) { return is_data(m) && data_offset(m) > 0; };
  const std::string id = offer_and_accept(s, temp.write("outbox/a.bin", bytes));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "transferring") != nullptr; }));
  // Handed straight to the client's store, because the real sender would not send Complete while
  // bytes are still unacknowledged. The digest is that of the whole file, so the missing bytes
  // have to cause the failure.
  s.client.take(s.client.store.dispatch_file_frame(
      *ty::protocol::files::encode_control_frame(control::Complete{id, sha256_of(bytes)}), true,
      s.client.out));
  ASSERT_NE(s.client.last(id, "failed"), nullptr);
  EXPECT_TRUE(names_in(client_base).empty());
}

TEST_F(TransferStoreTest, CancelInTheMiddleFromEitherSideRemovesThePartialFile) {
  for (const bool receiver_cancels : {false, true}) {
    SCOPED_TRACE(receiver_cancels ? "receiver cancels" : "sender cancels");
    ty::testing::TempDir dir;
    Session s(dir.path() / "client", dir.path() / "viewer");
    const std::string id = offer_and_accept(s, dir.write("a.bin", random_bytes(3'000'000, 5)));
    // Waits for at least two written chunks, so that a part file exists and there is something to
    // remove.
    ASSERT_TRUE(s.run_until([&] {
      const auto* v = s.client.last(id, "transferring");
      return v != nullptr && v->bytes_done >= 400'000;
    }));
    End& canceller = receiver_cancels ? s.client : s.viewer;
    End& other = receiver_cancels ? s.viewer : s.client;
    // The call ends the transfer in the canceller's own store and returns the frame that tells the
    // other end. The other end learns of it when that frame is delivered.
    Session::send(canceller, canceller.store.cancel_transfer(id));
    ASSERT_TRUE(s.run_until([&] { return other.last(id, "cancelled") != nullptr; }));
    // Chunks and acknowledgements may still be on their way. These rounds let them arrive, and
    // they must not bring the transfer or its file back.
    for (int i = 0; i < 5; ++i) s.round();
    EXPECT_TRUE(names_in(dir.path() / "client").empty());
    EXPECT_TRUE(s.client.store.list_transfers()->empty());
    EXPECT_TRUE(s.viewer.store.list_transfers()->empty());
    EXPECT_EQ(s.viewer.last(id, "completed"), nullptr);
  }
}

TEST_F(TransferStoreTest, CollidingNamesAreNumbered) {
  Session s(client_base, viewer_base);
  // The base folder doesn't exist yet, and the occupying file must be there before the first
  // transfer picks its name.
  fs::create_directories(client_base);
  ty::testing::write_file(client_base / "notes", "taken");
  const fs::path report = temp.write("outbox/rapor.pdf", "pdf");
  const fs::path notes = temp.write("outbox/notes", "n");
  std::vector<std::string> ids;
  // The call returns once the Accept is queued, so transfers are still running while the next one
  // is being offered.
  for (const fs::path& file : {report, report, notes}) ids.push_back(offer_and_accept(s, file));
  // Two transfers of one name running at once: the first to finish keeps it.
  ids.push_back(offer_and_accept(s, report));
  ASSERT_TRUE(s.run_until([&] {
    return std::all_of(ids.begin(), ids.end(),
                       [&](const std::string& id) { return s.client.last(id, "completed"); });
  }));
  // The number goes before the extension, or at the end when there is none. In the sorted list
  // "rapor (1).pdf" precedes "rapor.pdf" because a space sorts before a dot.
  EXPECT_EQ(names_in(client_base), (std::vector<std::string>{"notes", "notes (1)", "rapor (1).pdf",
                                                             "rapor (2).pdf", "rapor.pdf"}));
}

TEST_F(TransferStoreTest, DownloadAndUploadFlows) {
  Session s(client_base, viewer_base);
  const std::string remote = random_bytes(450'000, 11);
  const fs::path remote_file = temp.write("outbox/remote.txt", remote);

  // The viewer asks for a file by its path on the client. Nothing on the client accepts the
  // request: the serving side starts sending by itself.
  auto pull = s.viewer.store.request_pull(remote_file.string(), inbox);
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->view.status, "pending");
  Session::send(s.viewer, pull->frame);
  const std::string down = pull->view.transfer_id;
  ASSERT_TRUE(s.run_until([&] { return s.viewer.last(down, "completed") != nullptr; }));
  EXPECT_EQ(ty::testing::read_file(inbox / "remote.txt"), remote);
  // The flag tells who started the transfer, not which way the bytes flow: the same download
  // counts as remote on the client and as local on the viewer.
  EXPECT_TRUE(s.client.last(down, "completed")->by_remote);
  EXPECT_FALSE(s.viewer.last(down, "completed")->by_remote);

  const std::string up = new_transfer_id();
  const fs::path upload_source = temp.write("up.txt", "upload");
  auto pending = s.viewer.store.prepare_file_send(up, upload_source, false);
  ASSERT_TRUE(pending);
  // This offer names a target folder. No accept_offer call follows, so the client must begin
  // receiving into that folder on its own.
  Session::send(s.viewer, encode_offer(up, pending->name, pending->size, outbox.string()));
  ASSERT_TRUE(s.run_until([&] { return s.viewer.last(up, "completed") != nullptr; }));
  EXPECT_EQ(ty::testing::read_file(outbox / "up.txt"), "upload");
  EXPECT_TRUE(s.client.last(up, "completed")->by_remote);

  // Refusals of a download reach the requester's view.
  auto missing = s.viewer.store.request_pull((outbox / "nope.txt").string(), inbox);
  Session::send(s.viewer, missing->frame);
  ASSERT_TRUE(
      s.run_until([&] { return s.viewer.last(missing->view.transfer_id, "failed") != nullptr; }));
  EXPECT_EQ(s.viewer.last(missing->view.transfer_id, "failed")->error, "Bulunamadı.");
  // These two are refused locally before any frame exists: the first path ends in no usable file
  // name, and the second would save into a folder that isn't there.
  EXPECT_EQ(s.viewer.store.request_pull("/x/..", inbox).error(), FileError::InvalidFileName);
  EXPECT_EQ(s.viewer.store.request_pull("/x/a", temp.path() / "absent").error(),
            FileError::LocalFolderMissing);
}

// The client must judge a path by where it really leads. The links below sit in an ordinary folder
// and point into protected ones, so comparing the path's text alone would let them through.
TEST_F(TransferStoreTest, PeerNeverReachesTheProgramsOwnFolders) {
  const fs::path data = temp.path() / "data";
  const fs::path key_folder = temp.path() / "keys";
  fs::create_directories(data / "logs");
  fs::create_directories(key_folder);
  ty::testing::write_file(data / "device-identity.json", "secret");
  ty::testing::write_file(key_folder / "user-protection.key", "key");
  fs::create_directory_symlink(data, outbox / "innocent");
  fs::create_symlink(key_folder / "user-protection.key", outbox / "photo.jpg");
  // The client's own base folder lies inside the protected data folder, as in a setup where
  // transfers are kept beside the program's other data.
  Session s(data / "transfers", viewer_base, ProtectedFolders({data, key_folder}));

  // Downloads: straight, through a linked folder, through a linked file.
  for (const fs::path& target :
       {data / "device-identity.json", outbox / "innocent" / "device-identity.json",
        outbox / "photo.jpg", data / "logs" / ".." / "device-identity.json"}) {
    SCOPED_TRACE(target.string());
    auto pull = s.viewer.store.request_pull(target.string(), inbox);
    Session::send(s.viewer, pull->frame);
    const std::string id = pull->view.transfer_id;
    ASSERT_TRUE(s.run_until([&] { return s.viewer.last(id, "failed") != nullptr; }));
    // The text is the same as for a file that doesn't exist, so the peer can't tell from the
    // answer that something is there.
    EXPECT_EQ(s.viewer.last(id, "failed")->error, "Bulunamadı.");
  }
  EXPECT_TRUE(names_in(inbox).empty());

  // Listings.
  for (const fs::path& folder : {data, data / "logs", outbox / "innocent", key_folder}) {
    Session::send(s.viewer, list_dir_request(new_transfer_id(), folder.string()));
    // The request reaches the client at the end of the first round, and the answer reaches the
    // viewer in the second.
    s.round();
    s.round();
    ASSERT_FALSE(s.viewer.notices.empty());
    // Notices pile up over the loop, so the last one is the answer to the request just sent.
    const auto& listing = std::get<RemoteDir>(s.viewer.notices.back()).listing;
    EXPECT_EQ(listing.error, "Bulunamadı.") << folder;
    EXPECT_TRUE(listing.entries.empty());
  }

  // Uploads into them.
  for (const fs::path& folder : {data / "logs", outbox / "innocent", key_folder}) {
    const std::string id = new_transfer_id();
    // Preparing succeeds because the viewer may read its own file. The refusal has to come from
    // the client when it sees the target folder.
    auto pending = s.viewer.store.prepare_file_send(id, temp.write("evil.txt", "x"), false);
    Session::send(s.viewer, encode_offer(id, pending->name, pending->size, folder.string()));
    ASSERT_TRUE(s.run_until([&] { return s.viewer.last(id, "rejected") != nullptr; }));
    EXPECT_EQ(s.viewer.last(id, "rejected")->error, "Hedef klasör bulunamadı.");
  }
  EXPECT_EQ(names_in(data / "logs"), std::vector<std::string>{});
  // The key file is still there and nothing was added next to it.
  EXPECT_EQ(names_in(key_folder), std::vector<std::string>{"user-protection.key"});
}

TEST_F(TransferStoreTest, PeerMessagesThatBreakTheRulesChangeNothing) {
  Session s(client_base, viewer_base);
  End& client = s.client;
  const std::string id = new_transfer_id();
  // The helpers dereference the encoder's result, so they suit messages that can be encoded.
  // Malformed input is spelled out as raw bytes instead.
  auto control_frame = [](const FileControl& m) {
    return *ty::protocol::files::encode_control_frame(m);
  };
  auto raw = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
  auto data_frame = [](std::string_view tid, std::uint64_t offset, std::size_t size) {
    return *ty::protocol::files::encode_data_frame(tid, offset, Bytes(size, 0x41));
  };

  // A receive of 10 bytes into the inbox to aim at.
  auto ten = s.viewer.store.prepare_file_send(id, temp.write("ten.txt", "0123456789"), false);
  ASSERT_TRUE(ten);
  // Naming the inbox starts the receive without a user's consent, so there is a live transfer for
  // the bad chunks to hit.
  Session::send(s.viewer, encode_offer(id, ten->name, ten->size, inbox.string()));
  s.viewer.out.drop = [](const Bytes& m, std::size_t) {
    return is_data(m);
  };  // the test plays the sender
  ASSERT_TRUE(s.run_until([&] { return client.last(id, "transferring") != nullptr; }));

  struct Case {
    const char* what;
    Bytes message;
  };
  // Sizes and positions sit just past a limit. The chunk at the huge position starts at 2^64 - 3,
  // and adding its 5 bytes wraps round to 2, which is below the offered 10: a check on the plain
  // sum would accept it. The last row is well formed but meant for the other side, since the
  // viewer is the one that receives listings.
  const Case cases[] = {
      {"unknown kind byte", raw("RFT1X{}")},
      {"bare tag", raw("RFT1")},
      {"short data header", raw("RFT1D0123")},
      {"oversized chunk",
       [] {
         Bytes m(ty::protocol::files::kMaxDataFrameSize + 1, 0);
         std::copy_n("RFT1D", 5, m.begin());
         return m;
       }()},
      {"chunk for an unknown transfer", data_frame(new_transfer_id(), 0, 5)},
      {"chunk past the offered size", data_frame(id, 0, 11)},
      {"chunk at a huge position", data_frame(id, ~std::uint64_t{0} - 2, 5)},
      {"control that is not JSON", raw("RFT1C{\"type\":")},
      {"control with a wrong type",
       raw(R"(RFT1C{"type":"offer","transfer_id":"x","name":"a","size":"1"})")},
      {"offer of size 0",
       control_frame(control::Offer{new_transfer_id(), "a.txt", 0, std::nullopt})},
      {"offer above 4 GiB",
       control_frame(control::Offer{new_transfer_id(), "a.txt", 4'294'967'297ull, std::nullopt})},
      {"offer with a refused name",
       control_frame(control::Offer{new_transfer_id(), "..", 5, std::nullopt})},
      {"offer escaping its folder",
       control_frame(control::Offer{new_transfer_id(), "../../escape.txt", 5, inbox.string()})},
      {"offer into a missing folder",
       control_frame(control::Offer{new_transfer_id(), "a.txt", 5, (inbox / "missing").string()})},
      {"pull with a malformed id",
       control_frame(control::Pull{"../../x", (outbox / "a").string()})},
      {"pull of a folder", control_frame(control::Pull{new_transfer_id(), outbox.string()})},
      {"pull of a device", control_frame(control::Pull{new_transfer_id(), "/dev/zero"})},
      {"accept of an unknown send", control_frame(control::Accept{new_transfer_id()})},
      {"progress of an unknown send", control_frame(control::Progress{new_transfer_id(), 5})},
      {"complete of an unknown receive", control_frame(control::Complete{new_transfer_id(), "00"})},
      {"reject of nothing", control_frame(control::Reject{new_transfer_id(), "x"})},
      {"listing sent to the serving side", control_frame(control::DirListing{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Dispatched directly, one after another against the same store, so damage done by one message
    // would show in the state checked after the loop.
    const auto views = client.store.dispatch_file_frame(c.message, true, client.out).views;
    for (const auto& view : views) EXPECT_NE(view.status, "completed");
  }
  // The receive still waits at byte 0; the escaping name landed inside the
  // folder as a plain name, and nothing appeared anywhere else.
  const auto listed = client.store.list_transfers();
  // The 10-byte receive and the offer whose path was reduced to "escape.txt". No other message in
  // the table may have left a transfer behind.
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& view : *listed) {
    EXPECT_EQ(view.bytes_done, 0u);
    EXPECT_EQ(fs::path(*view.path).parent_path(), inbox);
  }
  EXPECT_EQ(names_in(inbox).size(), 2u);  // the two hidden part files
  EXPECT_FALSE(fs::exists(temp.path() / "escape.txt"));
  // The final name doesn't appear while the receive is unfinished. Until then the bytes belong in
  // a hidden part file.
  EXPECT_FALSE(fs::exists(inbox / "escape.txt"));
  // Chunks the test now sends in order finish the file.
  client.take(client.store.dispatch_file_frame(data_frame(id, 0, 10), true, client.out));
  EXPECT_EQ(client.last(id, "transferring")->bytes_done, 10u);

  // Names from the peer lose invisible format characters and reserved ones.
  const std::string disguised = new_transfer_id();
  // Offered without a folder, so the name is checked in the "offered" view, the one shown to the
  // user before accepting.
  client.take(client.store.dispatch_file_frame(
      control_frame(control::Offer{disguised, "invoice\u202Efdp.exe", 5, std::nullopt}), true,
      client.out));
  EXPECT_EQ(client.last(disguised, "offered")->name, "invoicefdp.exe");
}

TEST_F(TransferStoreTest, OpenTransfersOfThePeerAreBounded) {
  Session s(client_base, viewer_base);
  std::vector<std::string> ids;
  // Three more than the limit. The offers are encoded without preparing a send, so they take up
  // places in the client's store alone.
  for (std::size_t i = 0; i < kMaxPeerTransfers + 3; ++i) {
    ids.push_back(new_transfer_id());
    Session::send(s.viewer, encode_offer(ids.back(), "f" + std::to_string(i), 5, std::nullopt));
  }
  s.round();
  s.round();
  EXPECT_EQ(s.client.store.list_transfers()->size(), kMaxPeerTransfers);
  std::size_t refusals = 0;
  for (const auto& m : s.client.out.sent_controls()) {
    // Other control messages give a null pointer here and are skipped. A matching reason adds 1 to
    // the count.
    if (const auto* reject = std::get_if<control::Reject>(&m))
      refusals += reject->reason == "rejected";
  }
  EXPECT_EQ(refusals, 3u);
  // A refused offer frees a place.
  Session::send(s.client, s.client.store.reject_offer(ids[0]));
  const std::string later = new_transfer_id();
  Session::send(s.viewer, encode_offer(later, "late", 5, std::nullopt));
  // The Reject was sent first, but the place is already free once reject_offer returns, so the new
  // offer fits whether or not the viewer has read it.
  s.round();
  s.round();
  EXPECT_NE(s.client.last(later, "offered"), nullptr);
}

TEST_F(TransferStoreTest, FilesSwitchOffDeniesMessagesAndPausesSending) {
  Session s(client_base, viewer_base);
  const std::string id =
      offer_and_accept(s, temp.write("outbox/a.bin", random_bytes(3'000'000, 2)));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "transferring") != nullptr; }));
  s.viewer.files_enabled = false;
  // Cleared after the switch, so a single data frame in the log would mean that sending went on.
  s.viewer.out.clear_sent();
  for (int i = 0; i < 3; ++i) s.round();
  EXPECT_EQ(s.viewer.out.data_frames_sent(), 0u);   // stopped at once
  // A denied message is reported without a transfer id, which is why the lookup uses an empty one.
  EXPECT_NE(s.viewer.last("", "denied"), nullptr);  // the acknowledgements in flight were refused
  EXPECT_EQ(s.viewer.last("", "denied")->error, "Dosya transferi izni yok.");

  // The switches are swapped: now the viewer sends again and the client is the one to refuse.
  s.client.files_enabled = false;
  s.viewer.files_enabled = true;
  const auto before = s.client.last(id, "transferring")->bytes_done;
  for (int i = 0; i < 3; ++i) s.round();
  // Read from the store itself, since a denied chunk produces no new "transferring" view to look
  // at.
  EXPECT_EQ(s.client.store.list_transfers()->front().bytes_done,
            before);  // chunks denied, not written

  s.client.files_enabled = true;
  // The denied chunks count as lost and are resent after five seconds without progress. At one
  // second per round that takes five rounds instead of fifty.
  s.step = std::chrono::seconds(1);
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "completed") != nullptr; }));
}

TEST_F(TransferStoreTest, SessionEndCancelsEverythingUnfinished) {
  Session s(client_base, viewer_base);
  const std::string running =
      offer_and_accept(s, temp.write("outbox/a.bin", random_bytes(3'000'000, 8)));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(running, "transferring") != nullptr; }));
  const std::string waiting = new_transfer_id();
  // Encoded directly without a prepared send, so this transfer exists on the client and not in the
  // viewer's store. That is why the two counts below differ.
  Session::send(s.viewer, encode_offer(waiting, "w.txt", 3, std::nullopt));
  s.round();
  s.round();

  const auto client_views = s.client.store.end_session();
  const auto viewer_views = s.viewer.store.end_session();
  EXPECT_EQ(client_views.size(), 2u);
  EXPECT_EQ(viewer_views.size(), 1u);  // the running send
  for (const auto& view : client_views) EXPECT_EQ(view.status, "cancelled");
  // Cancelling the running receive also removes its part file.
  EXPECT_TRUE(names_in(client_base).empty());
  // Nothing goes out to whoever the next session connects, nor from a stream
  // thread of the ended session that is still on its way out.
  s.viewer.out.clear_sent();
  // Both stores are ticked with channels that still carry the ended session's id, and the
  // unfinished send must not resume.
  s.round();
  EXPECT_TRUE(s.viewer.out.sent().empty());
  const std::string late = new_transfer_id();
  Session::send(s.viewer, encode_offer(late, "late.txt", 3, std::nullopt));
  s.round();
  // The late offer arrives over a channel of the ended session, so the client drops it without
  // creating a transfer.
  EXPECT_EQ(s.client.last(late, "offered"), nullptr);
  EXPECT_TRUE(s.client.store.list_transfers()->empty());
}

TEST_F(TransferStoreTest, NextSessionNeverCarriesOnThePreviousPeersTransfers) {
  // The loops did not end the session in the store (or not yet): the first
  // message of the next session's channel drops the old transfers all the same.
  Session s(client_base, viewer_base);
  const std::string running =
      offer_and_accept(s, temp.write("outbox/a.bin", random_bytes(3'000'000, 9)));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(running, "transferring") != nullptr; }));
  const std::string waiting = new_transfer_id();
  Session::send(s.viewer, encode_offer(waiting, "w.txt", 3, std::nullopt));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(waiting, "offered") != nullptr; }));
  // Prepared but never offered: no peer has seen it, it stays.
  const std::string unoffered = new_transfer_id();
  // Held by the client's store without any message about it, so it isn't tied to the session that
  // is about to change.
  ASSERT_TRUE(s.client.store.prepare_file_send(unoffered, temp.write("outbox/u.txt", "u"), false));

  // Both directions take the new id together. The stores recognise a new session by the id of the
  // channel they are handed.
  s.client.out.session = s.viewer.out.session = "5e55104e-0000-4000-8000-000000000002";
  // What was still on its way belonged to the old link.
  while (!s.client.out.idle() || !s.viewer.out.idle()) {
    (void)s.client.out.deliver();
    (void)s.viewer.out.deliver();
  }
  s.viewer.out.clear_sent();
  // One round is enough: each store sees the new id in its tick and cancels before sending
  // anything from the old session.
  s.round();
  EXPECT_EQ(s.viewer.out.data_frames_sent(), 0u);
  ASSERT_NE(s.viewer.last(running, "cancelled"), nullptr);
  ASSERT_NE(s.client.last(running, "cancelled"), nullptr);
  ASSERT_NE(s.client.last(waiting, "cancelled"), nullptr);
  // The user may still have the old offer on screen. Accepting it now must fail, or the answer
  // would go to a different peer.
  EXPECT_EQ(s.client.store.accept_offer(waiting).error(), FileError::OfferNotFound);
  EXPECT_TRUE(names_in(client_base).empty());
  const auto left = s.client.store.list_transfers();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().transfer_id, unoffered);

  // A stream thread of the old session that has not stopped yet does nothing.
  InProcessChannel old_link;
  // The fresh channel starts with the default id, the one the first session had, so it stands for
  // a leftover link of that session.
  const std::string late = new_transfer_id();
  EXPECT_TRUE(s.client.store.tick(old_link, true).views.empty());
  EXPECT_TRUE(
      s.client.store
          .dispatch_file_frame(*encode_offer(late, "late.txt", 3, std::nullopt), true, old_link)
          .views.empty());
  EXPECT_TRUE(old_link.sent().empty());
  // The prepared file is still the single entry: the old link neither added its offer nor swept
  // away the new session's state.
  EXPECT_EQ(s.client.store.list_transfers()->size(), 1u);

  // The new session's own transfers run as usual.
  const std::string next = offer_and_accept(s, temp.write("outbox/b.bin", "next"));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(next, "completed") != nullptr; }));
}

TEST_F(TransferStoreTest, SenderCompletesOnlyOnceTheDigestWentOut) {
  Session s(client_base, viewer_base);
  // One byte means one chunk and one acknowledgement, so the Complete message is all that remains
  // once that has arrived.
  const std::string id = offer_and_accept(s, temp.write("outbox/one.bin", "x"));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "transferring") != nullptr; }));
  s.round();  // the acknowledgement arrives
  // Sending now reports failure. The viewer must keep the transfer open and try the Complete again
  // on a later tick, or the client would wait for a digest that never left.
  s.viewer.out.refuse = true;
  for (int i = 0; i < 3; ++i) s.round();
  EXPECT_EQ(s.viewer.last(id, "completed"), nullptr);
  s.viewer.out.refuse = false;
  ASSERT_TRUE(s.run_until([&] { return s.viewer.last(id, "completed") != nullptr; }));
  EXPECT_EQ(s.viewer.last(id, "completed")->bytes_done, 1u);
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "completed") != nullptr; }));

  // A peer acknowledging more than was sent does not complete the send early.
  const std::string early =
      offer_and_accept(s, temp.write("outbox/b.bin", random_bytes(1'000'000, 1)));
  s.round();
  // Claims 2,000,000 bytes of a 1,000,000-byte file. Taken at its word, the sender would count
  // everything as delivered while chunks are still unsent.
  s.viewer.take(s.viewer.store.dispatch_file_frame(
      *ty::protocol::files::encode_control_frame(control::Progress{early, 2'000'000}), true,
      s.viewer.out));
  s.round();
  EXPECT_EQ(s.viewer.last(early, "completed"), nullptr);
  // The false acknowledgement doesn't break the transfer either: the remaining chunks are sent and
  // the digest matches.
  ASSERT_TRUE(s.run_until([&] { return s.client.last(early, "completed") != nullptr; }));
}

TEST_F(TransferStoreTest, ReceiverThatCannotWriteGivesUpAfterBoundedResends) {
  Session s(client_base, viewer_base);
  // Each wait before a resend lasts five seconds, so a step of one second lets several of them fit
  // into the 200 rounds allowed below.
  s.step = std::chrono::seconds(1);
  const std::string id =
      offer_and_accept(s, temp.write("outbox/a.bin", random_bytes(1'000'000, 6)));
  ASSERT_TRUE(s.run_until([&] { return s.client.last(id, "transferring") != nullptr; }));
  // The disk is full from now on: writes past 100,000 bytes of any file fail.
  std::signal(SIGXFSZ, SIG_IGN);
  // Passing the limit raises a signal that would end the process by default. With the signal
  // ignored, the write returns an error the store can handle.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit low = old;
  // Lowers the soft limit and leaves the hard one alone, so that an unprivileged process may raise
  // it again afterwards. A chunk of 200,000 bytes can't be written in full under it.
  low.rlim_cur = 100'000;
  setrlimit(RLIMIT_FSIZE, &low);
  // The limit holds for the entire process, so the result is stored and the old value restored
  // before an assertion can leave the test.
  const bool gave_up = s.run_until([&] { return s.viewer.last(id, "rejected") != nullptr; }, 200);
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(gave_up);
  EXPECT_EQ(s.viewer.last(id, "rejected")->error, "Okunamadı veya yazılamadı.");
  // The receiver's own reason is what the sender shows, so both users read the same text.
  EXPECT_EQ(s.client.last(id, "failed")->error, "Okunamadı veya yazılamadı.");
  EXPECT_TRUE(names_in(client_base).empty());
  EXPECT_TRUE(s.viewer.store.list_transfers()->empty());
}

TEST_F(TransferStoreTest, PreparingASendChecksTheFile) {
  Session s(client_base, viewer_base);
  ty::testing::write_file(outbox / "empty", "");
  fs::create_directories(outbox / "folder");
  // A sparse file one byte over the limit, and one exactly at it.
  const fs::path at_limit = outbox / "at-limit.bin";
  // The file size is what gets checked, so these can be made large without writing any content.
  const fs::path over_limit = outbox / "over-limit.bin";
  ty::testing::write_file(at_limit, "");
  ty::testing::write_file(over_limit, "");
  fs::resize_file(at_limit, kMaxFileSize);
  fs::resize_file(over_limit, kMaxFileSize + 1);
  struct Case {
    fs::path path;
    std::optional<FileError> error;
  };
  // Each bad path has an error of its own. The device exists and isn't a folder, yet has no fixed
  // content to send, so it counts as no file. The limit itself is still allowed, and one byte more
  // is refused.
  const Case cases[] = {{outbox / "missing", FileError::NotFound},
                        {outbox / "folder", FileError::FolderNotTransferable},
                        {"/dev/null", FileError::NotAFile},
                        {outbox / "empty", FileError::EmptyFile},
                        {over_limit, FileError::FileTooLarge},
                        {at_limit, std::nullopt}};
  for (const Case& c : cases) {
    auto result = s.viewer.store.prepare_file_send(new_transfer_id(), c.path, false);
    if (c.error) {
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(result) << c.path;
      EXPECT_EQ(result->status, "pending");
      // The size survives exactly at the limit, which doesn't fit in 32 bits: 4096 MB is
      // 4,294,967,296 bytes, one more than the largest 32-bit value.
      EXPECT_EQ(result->size, kMaxFileSize);
    }
  }
  EXPECT_EQ(file_error_text(FileError::FileTooLarge), "Dosya çok büyük (üst sınır 4096 MB).");
  // An id that belongs to no offer gives an error result, even on a store that has received
  // nothing from a peer.
  EXPECT_EQ(s.viewer.store.accept_offer("nope").error(), FileError::OfferNotFound);
}

}  // namespace
