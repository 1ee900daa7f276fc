/*
 * Moves packets from the session's queue to the socket on one thread, and frames from the socket
 * to the inbox on another. Each thread owns a duplicate descriptor, while the session keeps the
 * original so that stop() can shut the connection down under both. The threads hold copies and
 * shared pointers, never the Session itself.
 */
#include "peers/transport/session.h"

namespace veloran::peers::transport {

std::pair<InboxSender, InboxReceiver> inbox() { return make_channel<Incoming>(inbox_slots); }

namespace {

// Shares one socket between the thread body and nothing else; the socket closes with
// the body once the thread is joined.
Status write_loop(platform::Socket& socket, Receiver<Outgoing>& queue, Milliseconds keepalive,
                  std::atomic<bool>& closing) {
  const Packet ping = packet(keepalive_payload);
  // Both loops end with an error, even after an orderly close, so stop() reports a reason for each
  // thread it joins.
  Status end = fail("queue closed");
  while (true) {
    // closed() is asked only after a receive that brought nothing, so packets still received after
    // a close are written first.
    std::optional<Outgoing> next = queue.receive_for(keepalive);
    Status written;
    if (next) {
      written = socket.write_all(*next->packet);
    } else if (queue.closed()) {
      break;
    } else {
      written = socket.write_all(*ping);
    }
    if (!written.ok()) {
      end = std::move(written).error();
      break;
    }
  }
  closing.store(true);
  socket.shutdown();
  return end;
}

Status read_loop(platform::Socket& socket, InboxSender& inbox, const std::string& peer, std::uint64_t serial,
                 const Budgets& budgets, const Standing& standing, const std::shared_ptr<std::atomic<bool>>& closing,
                 const Runtime& runtime) {
  SocketStream stream(socket);
  // Made once for the whole loop, so the counter spans the session's frames together, not each
  // frame alone.
  const Share share{standing, std::make_shared<std::atomic<std::uint64_t>>(0), closing};
  Status end;
  while (true) {
    Result<Incoming> frame = read_frame(stream, serial, peer, budgets, runtime.clock, runtime.timings.session_frame,
                                        &share);
    if (!frame.ok()) {
      end = std::move(frame).error();
      break;
    }
    // A full inbox ends the session: the main thread must drain faster than peers fill it.
    if (!inbox.try_send(std::move(frame).value())) {
      end = fail("inbox full");
      break;
    }
  }
  // An idle writer notices at its next write, so after at most one keepalive wait, 8 seconds by
  // default.
  socket.shutdown();
  return end;
}

}  // namespace

Result<std::unique_ptr<Session>> Session::start(platform::Socket stream, Info info, InboxSender inbox,
                                                const Budgets& budgets, SharedRuntime runtime) {
  auto [outbox, queue] = Outbox::create(budgets);
  VL_ASSIGN(platform::Socket for_writer, stream.duplicate());
  VL_ASSIGN(platform::Socket for_reader, stream.duplicate());
  std::unique_ptr<Session> session(new Session(std::move(stream), std::move(info), std::move(outbox)));

  auto writer_socket = std::make_shared<platform::Socket>(std::move(for_writer));
  auto writer_queue = std::make_shared<Receiver<Outgoing>>(std::move(queue));
  const Milliseconds keepalive = runtime->timings.keepalive;
  VL_ASSIGN(session->writer_,
            Worker<Status>::start("zt-peer-out", runtime,
                                  [writer_socket, writer_queue, keepalive, closing = session->closing_] {
                                    return write_loop(*writer_socket, *writer_queue, keepalive, *closing);
                                  }));

  auto reader_socket = std::make_shared<platform::Socket>(std::move(for_reader));
  auto reader_inbox = std::make_shared<InboxSender>(std::move(inbox));
  auto reader_runtime = runtime;
  Result<Worker<Status>> reader = Worker<Status>::start(
      "zt-peer-in", runtime,
      [reader_socket, reader_inbox, peer = session->info_.peer, serial = session->info_.serial, budgets,
       standing = session->standing_, closing = session->closing_, reader_runtime] {
        return read_loop(*reader_socket, *reader_inbox, peer, serial, budgets, standing, closing, *reader_runtime);
      });
  // The writer is already running here; stop() ends and joins it before the error goes back.
  if (!reader.ok()) {
    session->stop();
    return std::move(reader).error();
  }
  session->reader_ = std::move(reader).value();
  return session;
}

// The order matters: the flag, the shutdown and the close free a reader waiting for its share, a
// thread blocked on the socket and a writer waiting for packets. Joining before them could hang. A
// second call, as from the destructor, finds no running thread and returns an empty list.
std::vector<SessionEnd> Session::stop() {
  std::vector<SessionEnd> ends;
  closing_->store(true);
  stream_.shutdown();
  outbox_.close();
  if (reader_.running()) {
    Status reason = reader_.join();
    if (!reason.ok()) ends.push_back({"zt-peer-in", std::move(reason).error()});
  }
  if (writer_.running()) {
    Status reason = writer_.join();
    if (!reason.ok()) ends.push_back({"zt-peer-out", std::move(reason).error()});
  }
  return ends;
}

}  // namespace veloran::peers::transport
