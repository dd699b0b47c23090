/*
 * SimReader plays the payment reader on the master end of a pseudo-terminal, and the gate opens
 * the slave path. A background task frames the incoming bytes, records every frame and answers it
 * from state that tests set from other threads: the card, the key, the ids, forced statuses and
 * queued reply shapes, all under mu_. Writes to the master go under writeMu_. answer gives the
 * ordinary replies, answerWith and refusalLocked give the forced ones, correctLocked and
 * debitLocked carry a correction or a charge through, and send delivers the reply with the shape's
 * timing. Tests then read Frames, Count, Ledger or WaitForFrames.
 */
#include "support/sim_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/clock.h"

namespace testing_support {
namespace {

using paymentreader::Bytes;

Bytes FromHex(std::string_view hex) {
  auto bytes = paymentreader::DecodeHex(hex);
  if (!bytes) throw std::invalid_argument("simulated reader: bad hex " + std::string(hex));
  return *bytes;
}

void Append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Most significant byte first: 0x01020304 appends 01 02 03 04.
void AppendBigEndian(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Reads b[at] to b[at+3] without a bound check; each caller checks the size first, as deduct data
// of at least 11 bytes covers offset 7.
std::uint32_t BigEndian32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | std::uint32_t{b[at + 3]};
}

std::runtime_error SystemError(const char* what) {
  return std::runtime_error(std::string("simulated reader: ") + what + ": " + std::strerror(errno));
}

}  // namespace

SimReader::SimReader() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw SystemError("posix_openpt");
  char name[128];
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
      ::ptsname_r(master_, name, sizeof name) != 0) {
    ::close(master_);
    throw SystemError("pty");
  }
  path_ = name;
  // The simulator holds the slave open itself until Hangup.
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
    ::close(master_);
    throw SystemError("open pty");
  }
  // Raw from the start, so that nothing is echoed or translated before the reader opens it.
  ::cfmakeraw(&tio);
  ::tcsetattr(slave_, TCSANOW, &tio);
  // The task is spawned last, once both descriptors and the raw settings are in place.
  tasks_.spawn([this](std::stop_token stop) { serve(stop); });
}

SimReader::~SimReader() {
  Hangup();
}

void SimReader::Hangup() {
  // The serving task ends before the descriptors close. The close runs under writeMu_, so a
  // SendRaw from a test thread either finishes first or finds -1 and does nothing; a second Hangup
  // finds both descriptors at -1.
  tasks_.join();
  std::lock_guard lock(writeMu_);
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
  slave_ = master_ = -1;
}

void SimReader::Mute(bool muted) {
  std::lock_guard lock(mu_);
  muted_ = muted;
}

void SimReader::SetKey(std::string hex) {
  std::lock_guard lock(mu_);
  key_ = std::move(hex);
}

void SimReader::SetIdentity(std::string mid, std::string tid) {
  std::lock_guard lock(mu_);
  mid_ = std::move(mid);
  tid_ = std::move(tid);
}

void SimReader::SetRecordIds(std::optional<std::string> mid, std::optional<std::string> tid) {
  std::lock_guard lock(mu_);
  recordMid_ = std::move(mid);
  recordTid_ = std::move(tid);
}

void SimReader::SetChargedAmount(std::optional<std::uint32_t> amount) {
  std::lock_guard lock(mu_);
  chargedAmount_ = amount;
}

void SimReader::PresentCard(Card card) {
  std::lock_guard lock(mu_);
  card_ = std::move(card);
}

void SimReader::RemoveCard() {
  std::lock_guard lock(mu_);
  card_.reset();
}

std::optional<SimReader::Card> SimReader::card() const {
  std::lock_guard lock(mu_);
  return card_;
}

void SimReader::SetStatus(Cmd cmd, std::string status, std::uint8_t resp) {
  std::lock_guard lock(mu_);
  // An empty status lifts the forcing. Otherwise every later command of this kind is answered by
  // refusalLocked with that status and `resp`, ahead of all other state.
  if (status.empty()) {
    forced_.erase(cmd);
  } else {
    forced_[cmd] = Forced{std::move(status), resp};
  }
}

void SimReader::SetReplyObserver(ReplyObserver observer) {
  std::lock_guard lock(mu_);
  replyObserver_ = std::move(observer);
}

void SimReader::ShapeNext(Cmd cmd, Shape shape) {
  std::lock_guard lock(mu_);
  // Shapes queue per command, and each command that gets answered takes the oldest one.
  shapes_[cmd].push_back(std::move(shape));
}

void SimReader::ClearShapes() {
  std::lock_guard lock(mu_);
  shapes_.clear();
}

void SimReader::SendRaw(const Bytes& bytes) {
  std::lock_guard lock(writeMu_);
  if (master_ < 0) return;
  std::size_t done = 0;
  // Loops over partial writes and retries after EINTR; any other error drops the rest without a
  // report.
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<Bytes> SimReader::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<SimReader::Cmd> SimReader::Commands() const {
  std::lock_guard lock(mu_);
  std::vector<Cmd> out;
  for (const Bytes& f : frames_)
    out.push_back(f.size() > 5 ? static_cast<Cmd>(f[5]) : Cmd{0});
  return out;
}

std::size_t SimReader::Count(Cmd cmd) const {
  // Asked often by pollers over a long run: counted in place rather than from a copy of every
  // frame.
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(frames_.begin(), frames_.end(),
                    [&](const Bytes& f) { return f.size() > 5 && static_cast<Cmd>(f[5]) == cmd; }));
}

bool SimReader::WaitForFrames(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts every frame received, whether answered or not; handle notifies after each one.
  return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
}

int SimReader::charges() const {
  std::lock_guard lock(mu_);
  return charges_;
}

std::optional<Bytes> SimReader::lastRecord() const {
  std::lock_guard lock(mu_);
  return lastRecord_;
}

std::vector<SimReader::Charge> SimReader::Ledger() const {
  std::lock_guard lock(mu_);
  return ledger_;
}

Bytes SimReader::ReplyFrame(std::uint8_t resp, const Bytes& payload) {
  // The length covers resp and payload. A 3-byte payload gives 02 00 04 resp p p p LRC, which is 8
  // bytes, or length + 4, the size serveLine expects. The LRC covers everything after the start
  // byte.
  const std::size_t length = payload.size() + 1;
  Bytes frame{0x02, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
              resp};
  Append(frame, payload);
  frame.push_back(paymentreader::calcLRC(std::span(frame).subspan(1)));
  return frame;
}

void SimReader::serve(std::stop_token stop) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    // Gone before the descriptor is closed, so that a late stop never writes to a closed one.
    std::stop_callback onStop(stop, [wake] {
      const std::uint64_t one = 1;
      // This write makes the blocked poll in serveLine return on `wake`.
      [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    });
    serveLine(stop, wake);
  }
  ::close(wake);
}

void SimReader::serveLine(std::stop_token stop, int wake) {
  Bytes buf;
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{master_, POLLIN, 0}, {wake, POLLIN, 0}};
    // Poll waits without a timeout, so only the line or the wake descriptor ends it; a failure
    // other than EINTR ends the task.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (stop.stop_requested()) break;
    if (!(fds[0].revents & POLLIN)) {
      // Nothing to read but the line reports a state (no reader attached yet): look again a
      // little later instead of spinning on it.
      if (fds[0].revents) base::SleepFor(stop, std::chrono::milliseconds(5));
      continue;
    }
    std::uint8_t chunk[1024];
    const ssize_t n = ::read(master_, chunk, sizeof chunk);
    if (n <= 0) {
      // A failed or empty read backs off 5 ms before polling again.
      base::SleepFor(stop, std::chrono::milliseconds(5));
      continue;
    }
    buf.insert(buf.end(), chunk, chunk + n);
    // Commands are framed by their length field; bytes before a start byte are noise.
    for (;;) {
      const auto start = std::find(buf.begin(), buf.end(), std::uint8_t{0x02});
      buf.erase(buf.begin(), start);
      if (buf.size() < 3) break;
      // A frame is the start byte, two length bytes, `length` bytes and the LRC, so length 5 needs
      // 9 bytes. A length over 1024 marks the start byte as noise: it is dropped and the search
      // resumes at the next one.
      const std::size_t length = std::size_t{buf[1]} << 8 | buf[2];
      if (length > 1024) {
        buf.erase(buf.begin());
        continue;
      }
      // An incomplete frame stays in buf until the next read.
      if (buf.size() < length + 4) break;
      const Bytes frame(buf.begin(), buf.begin() + static_cast<long>(length + 4));
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(length + 4));
      handle(frame, stop);
    }
  }
}

void SimReader::handle(const Bytes& frame, std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so corrupt and foreign frames show up in Frames and Count as
    // well.
    frames_.push_back(frame);
  }
  changed_.notify_all();
  // A corrupt or foreign command goes unanswered.
  if (frame.size() < 7 || frame[3] != 0xEF || frame[4] != 0x01) return;
  // The LRC covers bytes 1 through size - 2, everything between the start byte and the LRC itself.
  if (paymentreader::calcLRC(std::span(frame).subspan(1, frame.size() - 2)) != frame.back()) return;
  const Cmd cmd = static_cast<Cmd>(frame[5]);
  // Data is everything after the command byte and before the LRC.
  const Bytes data(frame.begin() + 6, frame.end() - 1);

  Shape shape;
  {
    std::lock_guard lock(mu_);
    // A muted or silenced reader returns before taking a shape, so queued shapes wait for the next
    // answered command.
    if (muted_ || std::chrono::steady_clock::now() < silentUntil_) return;
    auto& queue = shapes_[cmd];
    if (!queue.empty()) {
      shape = std::move(queue.front());
      queue.pop_front();
    }
  }
  // An ignored command uses up its shape but changes no state. Under lose and silence, by
  // contrast, the answer has already run (a deduct has debited) by the time the reply is dropped.
  if (shape.ignore) return;
  auto [resp, payload] =
      shape.status ? answerWith(cmd, data, *shape.status, shape.carriedOut) : answer(cmd, data);
  if (shape.silence) {
    std::lock_guard lock(mu_);
    // Later commands go unanswered until this moment.
    silentUntil_ = std::chrono::steady_clock::now() + *shape.silence;
    return;
  }
  if (shape.lose) return;
  // Overrides apply in order: the payload is replaced, then truncated, then resp is set.
  if (shape.payload) payload = *shape.payload;
  if (shape.truncate && *shape.truncate < payload.size()) payload.resize(*shape.truncate);
  if (shape.resp) resp = *shape.resp;
  ReplyObserver observer;
  {
    std::lock_guard lock(mu_);
    // The observer is copied under mu_ and called without holding it, so it can call back into the
    // setters.
    observer = replyObserver_;
  }
  // A raw reply skips the observer, since it has no resp or payload of its own.
  if (observer && !shape.raw) observer(cmd, data, resp, payload);
  Bytes out = shape.raw ? *shape.raw : ReplyFrame(resp, payload);
  // Flips the low bit of the last byte, which in a built frame is the LRC.
  if (shape.badLrc && !out.empty()) out.back() ^= 0x01;
  send(out, shape, stop);
}

Bytes SimReader::refusalLocked(Cmd cmd, const Bytes& data, const std::string& status) const {
  Bytes payload = FromHex(status);
  // Needs mu_ held. Only a deduct refused with 011004 or 011010 while a card is present carries
  // the card's type and number; 011010 adds 0x00 and the amount requested in data bytes 7 to 10.
  if (cmd == Cmd::kDeduct && card_ && (status == "011004" || status == "011010")) {
    payload.push_back(static_cast<std::uint8_t>(card_->type));
    Append(payload, FromHex(card_->number));
    if (status == "011010" && data.size() >= 11) {
      payload.push_back(0x00);  // not decoded by the gate
      AppendBigEndian(payload, BigEndian32(data, 7));
    }
  }
  return payload;
}

std::pair<std::uint8_t, Bytes> SimReader::answerWith(Cmd cmd, const Bytes& data,
                                                     const std::string& status, bool carriedOut) {
  // A forced 011005 on a deduct opens a correction for this card and amount. When carriedOut is
  // set and the balance covers the amount, the charge is made now and its record kept, so the
  // matching retry returns that record without debiting again.
  if (cmd == Cmd::kDeduct && status == "011005") {
    std::lock_guard lock(mu_);
    if (data.size() < 13 || !card_) return {0, FromHex("011002")};
    Correction c{card_->number, BigEndian32(data, 7), std::nullopt};
    if (carriedOut && card_->balance >= c.amount)
      c.record = debitLocked(Bytes(data.begin(), data.begin() + 7), c.amount);
    correction_ = std::move(c);
    return {0, FromHex("011005")};
  }
  // When not carried out, the reply is a refusal and no state changes.
  if (!carriedOut) {
    std::lock_guard lock(mu_);
    return {0, refusalLocked(cmd, data, status)};
  }
  // When carried out, the ordinary answer runs with all its effects, and the status overwrites the
  // first bytes of its payload.
  auto [resp, payload] = answer(cmd, data);
  const Bytes replaced = FromHex(status);
  std::copy(replaced.begin(), replaced.end(), payload.begin());
  return {resp, payload};
}

std::pair<std::uint8_t, Bytes> SimReader::answer(Cmd cmd, const Bytes& data) {
  std::lock_guard lock(mu_);
  // A status forced by SetStatus wins over every case below.
  if (auto forced = forced_.find(cmd); forced != forced_.end())
    return {forced->second.resp, refusalLocked(cmd, data, forced->second.status)};

  switch (cmd) {
    case Cmd::kInitialize: {
      // An empty key accepts any data; otherwise the data must equal the key's bytes, compared as
      // hex.
      if (!key_.empty() && paymentreader::Hex(data) != paymentreader::Hex(FromHex(key_)))
        return {0, FromHex("011003")};
      Bytes payload = FromHex("000000");
      Append(payload, FromHex(mid_));
      Append(payload, FromHex(tid_));
      return {0, payload};
    }
    case Cmd::kCheckBalance: {
      if (!card_) return {0, FromHex("011002")};
      Bytes payload = FromHex("000000");
      payload.push_back(static_cast<std::uint8_t>(card_->type));
      Append(payload, FromHex(card_->number));
      AppendBigEndian(payload, card_->balance);
      return {0, payload};
    }
    case Cmd::kDeduct: {
      if (data.size() < 13) return {0, FromHex("011001")};
      if (!card_) return {0, FromHex("011002")};
      // Data bytes 0 to 6 are the packed time copied into the record, and bytes 7 to 10 are the
      // requested amount; SetChargedAmount replaces that amount.
      const std::uint32_t charge = chargedAmount_.value_or(BigEndian32(data, 7));
      // A pending correction takes over the deduct, whichever card is presented.
      if (correction_) return {0, correctLocked(data, charge)};
      if (card_->balance < charge) return {0, refusalLocked(cmd, data, "011004")};
      lastRecord_ = debitLocked(Bytes(data.begin(), data.begin() + 7), charge);
      Bytes payload = FromHex("000000");
      Append(payload, *lastRecord_);
      return {0, payload};
    }
    case Cmd::kCancelCorrection:
      // Dropping a correction leaves any debit it already made in place, in both the balance and
      // the ledger.
      correction_.reset();
      return {0, FromHex("000000")};
    case Cmd::kLastTransaction: {
      if (!lastRecord_) return {0, FromHex("011001")};
      Bytes payload = FromHex("000000");
      Append(payload, *lastRecord_);
      return {0, payload};
    }
  }
  return {0, FromHex("011001")};
}

Bytes SimReader::correctLocked(const Bytes& data, std::uint32_t amount) {
  // A retry from another card is refused with 011006, and the correction stays open for a later
  // retry.
  if (card_->number != correction_->cardNumber) return FromHex("011006");
  // A different amount gets 011010 with the correction's own amount, and the correction is again
  // kept.
  if (amount != correction_->amount) {
    Bytes payload = FromHex("011010");
    payload.push_back(static_cast<std::uint8_t>(card_->type));
    Append(payload, FromHex(card_->number));
    payload.push_back(0x00);  // not decoded by the gate
    AppendBigEndian(payload, correction_->amount);
    return payload;
  }
  // If nothing was debited yet (no carriedOut, or too little balance at the time), the card is
  // charged now; a short balance instead refuses and keeps the correction.
  if (!correction_->record) {
    if (card_->balance < amount) return refusalLocked(Cmd::kDeduct, data, "011004");
    correction_->record = debitLocked(Bytes(data.begin(), data.begin() + 7), amount);
  }
  // The matching retry closes the correction, and its record becomes the last transaction.
  lastRecord_ = correction_->record;
  correction_.reset();
  Bytes payload = FromHex("000000");
  Append(payload, *lastRecord_);
  return payload;
}

Bytes SimReader::debitLocked(const Bytes& packedTime, std::uint32_t amount) {
  // Callers have checked that the balance covers `amount`. The record is built after the
  // subtraction, so it carries the balance left.
  card_->balance -= amount;
  ++counter_;
  ++charges_;
  Bytes r = record(packedTime, amount);
  // The ledger entry is stamped with steady_clock at the moment of the charge.
  ledger_.push_back({card_->number, amount, r, std::chrono::steady_clock::now()});
  return r;
}

Bytes SimReader::record(const Bytes& packedTime, std::uint32_t amount) const {
  Bytes r;
  r.push_back(static_cast<std::uint8_t>(card_->type));
  // SetRecordIds can make the record's ids differ from those reported at initialisation.
  Append(r, FromHex(recordMid_.value_or(mid_)));
  Append(r, FromHex(recordTid_.value_or(tid_)));
  Append(r, packedTime);
  // A QR record carries no card number or balance: it holds the amount, fixed order and
  // transaction ids, then the counter.
  if (card_->type == paymentreader::CardType::QR) {
    r.push_back(0x01);  // QR payment type
    AppendBigEndian(r, amount);
    for (int i = 0; i < 22; ++i)
      r.push_back(static_cast<std::uint8_t>(0xa0 + i));  // order id
    for (int i = 0; i < 36; ++i)
      r.push_back(static_cast<std::uint8_t>(0x10 + i));  // transaction id
    r.push_back(0x00);
    AppendBigEndian(r, counter_);  // reserved tail
  } else {
    Append(r, FromHex(card_->number));
    AppendBigEndian(r, amount);
    AppendBigEndian(r, card_->balance);
    // The same counter seeds the log block below: a counter of 2 gives the bytes 0x20 to 0x2f.
    AppendBigEndian(r, counter_);
    // The card's log block: differs from one charge to the next, as on a real card.
    for (int i = 0; i < 16; ++i)
      r.push_back(static_cast<std::uint8_t>(counter_ * 16 + i));
  }
  return r;
}

void SimReader::send(const Bytes& frame, const Shape& shape, std::stop_token stop) {
  // A stop during any wait abandons whatever remains of the reply.
  if (shape.delay.count() > 0 && !base::SleepFor(stop, shape.delay)) return;
  const std::size_t pieces = static_cast<std::size_t>(std::max(1, shape.pieces));
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    // The frame is split at size * (i + 1) / pieces: 10 bytes in 3 pieces end at 3, 6 and 10,
    // giving 3, 3 and 4 bytes. A count below 1 sends a single piece.
    const std::size_t end = frame.size() * (i + 1) / pieces;
    SendRaw(Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(end)));
    at = end;
    if (i + 1 < pieces && !base::SleepFor(stop, shape.pieceGap)) return;
  }
  // `again` sends the whole frame a second time after its wait.
  if (shape.again && base::SleepFor(stop, *shape.again)) SendRaw(frame);
}

}  // namespace testing_support
