// A simulated e-money card reader on the far side of a pseudo-terminal.
//
// The reader under test opens path() as its serial port; the simulator reads the command frames
// it writes (framed by their length field, as the real device does), records every one, and
// answers like a reader would: an identity at initialisation, the card on it for a balance check,
// a charge that lowers the card's balance and becomes the last transaction, and so on. The test
// can put a card on it or take it away, force a status per command, and shape the next reply to
// a command: a delay, split into pieces, lost, with a bad check byte, cut short, replaced, with
// another status, or sent twice.
//
// A deduct interrupted by the card leaving the field ("011005") leaves the reader owing a
// correction, as the device does: the card may or may not have been debited; the next deduct
// of the same card and amount completes the transaction (debiting only if that had not happened)
// and returns its record, another card is refused with "011006" and another amount with
// "011010". Cancelling the correction forgets it: a debit already made then has no record.
//
// Thread-safety: every member may be called from any thread while the simulator answers on its
// own task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task_group.h"
#include "paymentreader/paymentreader.h"

namespace testing_support {

class SimReader {
 public:
  using Bytes = paymentreader::Bytes;

  // The last byte of the command code (EF 01 xx).
  enum class Cmd : std::uint8_t {
    kInitialize = 0x01,
    kCheckBalance = 0x02,
    kDeduct = 0x03,
    kCancelCorrection = 0x04,
    kLastTransaction = 0x05,
  };

  struct Card {
    paymentreader::CardType type = paymentreader::CardType::Flazz;
    std::string number = "6013500012345678";  // 16 hex digits
    std::uint32_t balance = 0;
  };

  // How the next reply to one command goes out.
  struct Shape {
    std::chrono::milliseconds delay{0};     // before the first byte
    int pieces = 1;                         // the frame written in this many parts
    std::chrono::milliseconds pieceGap{0};  // between two parts
    bool lose = false;                      // the command is carried out, its reply never sent
    bool ignore = false;                    // the command is neither carried out nor answered
    bool badLrc = false;                    // the check byte is off by one bit
    std::optional<std::size_t> truncate{};  // the payload is cut to this many bytes
    std::optional<Bytes> payload{};         // this payload (status included) goes out instead
    std::optional<std::uint8_t> resp{};     // this reply code instead of 0
    std::optional<Bytes> raw{};             // these bytes go out instead of the reply frame
    // The reply carries this status (6 hex digits) instead of the outcome's. Unless
    // `carriedOut`, the command is refused: nothing is charged, and for a deduct "011004" and
    // "011010" carry the card's fields as the device does. "011005" on a deduct is an interrupted
    // debit (see above), `carriedOut` saying whether the card was debited.
    std::optional<std::string> status{};
    bool carriedOut = false;
    // The same reply goes out once more this long after the first (a reader that repeats it).
    std::optional<std::chrono::milliseconds> again{};
    // The command is carried out and then the reader answers nothing, this one included, for
    // this long.
    std::optional<std::chrono::milliseconds> silence{};
  };

  SimReader();
  SimReader(const SimReader&) = delete;
  SimReader& operator=(const SimReader&) = delete;
  ~SimReader();

  // The device the reader under test opens.
  const std::string& path() const { return path_; }

  // The key (hex) that initialisation accepts; any key when empty (the default). A wrong key is
  // answered with status "011003".
  void SetKey(std::string hex);
  // The ids reported at initialisation (defaults "0011223344556677", "8899aabb").
  void SetIdentity(std::string mid, std::string tid);
  // The ids written into deduction records; the identity when not set (or set to nothing).
  void SetRecordIds(std::optional<std::string> mid, std::optional<std::string> tid);
  // Charges and records this amount whatever was asked; the asked amount when empty.
  void SetChargedAmount(std::optional<std::uint32_t> amount);

  void PresentCard(Card card);
  void RemoveCard();
  // The card on the reader now, with its balance after every charge.
  std::optional<Card> card() const;

  // Every later reply to `cmd` carries this status and reply code instead of its normal outcome
  // and nothing is charged; an empty status restores normal answers. "011004" and "011010" also
  // carry the card's type and number (and "011010" the asked amount), as the device does.
  void SetStatus(Cmd cmd, std::string status, std::uint8_t resp = 0);
  // Shapes the next reply to `cmd`; several queue up in order.
  void ShapeNext(Cmd cmd, Shape shape);
  // Drops the shapes no command has taken yet.
  void ClearShapes();

  // Writes `bytes` to the line at once, unasked.
  void SendRaw(const Bytes& bytes);

  // Called for every command the reader answers, with the command's data and the reply code and
  // payload (status included) about to go out, on the serving task with no lock held: the
  // simulator's timeline watches the reader this way. Set it before the reader is used.
  using ReplyObserver =
      std::function<void(Cmd cmd, const Bytes& data, std::uint8_t resp, const Bytes& payload)>;
  void SetReplyObserver(ReplyObserver observer);

  // While muted the reader takes commands and neither carries them out nor answers them, as a
  // reader whose cable was pulled out of it; unmuted it answers again.
  void Mute(bool muted);

  // Stops answering and closes the line: the reader's port fails from now on, as when the
  // device is unplugged.
  void Hangup();

  // Every command frame received, in order; a frame with a bad check byte is recorded too.
  std::vector<Bytes> Frames() const;
  // The command of each received frame, in order.
  std::vector<Cmd> Commands() const;
  std::size_t Count(Cmd cmd) const;
  // Waits until `n` frames in all have arrived; true when they did in time.
  bool WaitForFrames(std::size_t n,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Charges carried out, and the record (payload after the status) of the last one.
  int charges() const;
  std::optional<Bytes> lastRecord() const;

  // The reader's own ledger: every charge carried out on a card, in order, whether or not its
  // reply reached the gate. The record is the one the reader keeps and hands out as its last
  // transaction.
  struct Charge {
    std::string cardNumber;
    std::uint32_t amount = 0;
    Bytes record;
    std::chrono::steady_clock::time_point at;  // when the card was debited
  };
  std::vector<Charge> Ledger() const;

  // A reply frame around `payload` (status included): start byte, length, reply code, check.
  static Bytes ReplyFrame(std::uint8_t resp, const Bytes& payload);

 private:
  void serve(std::stop_token stop);
  void serveLine(std::stop_token stop, int wake);
  void handle(const Bytes& frame, std::stop_token stop);
  // The outcome of one command: reply code and payload (status included).
  std::pair<std::uint8_t, Bytes> answer(Cmd cmd, const Bytes& data);
  // The outcome of one command whose reply carries `status` (see Shape::status).
  std::pair<std::uint8_t, Bytes> answerWith(Cmd cmd, const Bytes& data, const std::string& status,
                                            bool carriedOut);
  // A refusal with `status`: the status and, for a deduct's "011004" and "011010", the card's
  // fields. Expects mu_.
  Bytes refusalLocked(Cmd cmd, const Bytes& data, const std::string& status) const;
  // A deduct of `amount` while a correction is owed. Expects mu_.
  Bytes correctLocked(const Bytes& data, std::uint32_t amount);
  // Debits the card on the reader and keeps the charge's record. Expects mu_.
  Bytes debitLocked(const Bytes& packedTime, std::uint32_t amount);
  void send(const Bytes& frame, const Shape& shape, std::stop_token stop);
  Bytes record(const Bytes& packedTime, std::uint32_t amount) const;

  std::string path_;
  int master_ = -1;
  int slave_ = -1;  // held open so the line stays up while the reader reopens it

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string key_;
  std::string mid_ = "0011223344556677", tid_ = "8899aabb";
  std::optional<std::string> recordMid_, recordTid_;
  std::optional<std::uint32_t> chargedAmount_;
  std::optional<Card> card_;
  bool muted_ = false;
  std::chrono::steady_clock::time_point silentUntil_{};
  struct Forced {
    std::string status;
    std::uint8_t resp = 0;
  };
  std::map<Cmd, Forced> forced_;
  std::map<Cmd, std::deque<Shape>> shapes_;
  std::vector<Bytes> frames_;
  int charges_ = 0;
  std::vector<Charge> ledger_;
  std::uint32_t counter_ = 0;
  std::optional<Bytes> lastRecord_;
  // A deduct interrupted by the card leaving: owed until completed or cancelled.
  struct Correction {
    std::string cardNumber;
    std::uint32_t amount = 0;
    std::optional<Bytes> record;  // set when the card was debited
  };
  std::optional<Correction> correction_;
  ReplyObserver replyObserver_;

  std::mutex writeMu_;  // one writer of the line at a time

  base::TaskGroup tasks_;
};

}  // namespace testing_support
