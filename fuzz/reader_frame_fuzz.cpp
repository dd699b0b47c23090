// Card reader replies arrive from a serial line: any byte sequence must decode or fail cleanly,
// and no field reader may look past the end of a payload.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/gofmt.h"
#include "paymentreader/paymentreader.h"

namespace {

void ParsePayload(std::span<const std::uint8_t> payload) {
  if (auto status = paymentreader::StatusOf(payload)) {
    (void)paymentreader::ParseDeductRefusal(*status, payload);
  }
  (void)paymentreader::ParseDeductRefusal("011004", payload);
  (void)paymentreader::ParseDeductRefusal("011010", payload);
  if (auto id = paymentreader::ParseInitReply(payload)) (void)(id->MID + id->TID);
  if (auto card = paymentreader::ParseCardInfo(payload)) (void)base::Sprintf("%+v", *card);
  if (auto trx = paymentreader::ParseTransaction(payload)) (void)base::Sprintf("%+v", *trx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto reply = paymentreader::DecodeFrame(input)) ParsePayload(reply->payload);
  // The field readers also see every length directly, not only inputs whose check byte fits.
  ParsePayload(input);
  if (size >= 7) (void)paymentreader::ParseDateTime(input.first(7));
  return 0;
}
