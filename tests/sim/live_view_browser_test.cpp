// The live view in a real browser: headless Chromium opens the page, a person's clicks drive an
// exit passage paid by card, and the drawn gate and display follow; the page calls the gate over
// the intercom; then screenshots at a desktop's and a phone's size. Asserts on the page's DOM,
// never on pixels.
//
// The screenshots go to $LIVE_VIEW_SCREENSHOTS (a folder) when set, else to the working folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/headless_chromium.h"
#include "support/live_gate.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HeadlessChromium;

std::filesystem::path ShotFolder() {
  const char* dir = std::getenv("LIVE_VIEW_SCREENSHOTS");
  return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                        : std::filesystem::current_path();
}

// The timeline on the page has an event with this key.
std::string TimelineHas(const std::string& key) {
  return "[...document.querySelectorAll('#timeline div')].some(d => d.dataset.key === '" + key +
         "')";
}

TEST(LiveViewBrowser, ExitPaidByCardIsDrawnAsItHappens) {
  const auto program = HeadlessChromium::Find();
  // scripts/install-deps installs Debian's chromium: a machine set up by it always has one.
  ASSERT_TRUE(program) << "no chromium on the PATH (scripts/install-deps installs it)";
  testing_support::LiveGate live;
  ASSERT_TRUE(live.serving);

  HeadlessChromium browser(*program, 1280, 800);
  ASSERT_TRUE(browser.ok()) << browser.error();
  ASSERT_TRUE(browser.Open(live.view.Url())) << browser.error();
  ASSERT_TRUE(
      browser.WaitUntil("document.getElementById('conn').className === 'live' && "
                        "document.getElementById('screen').dataset.screen === 'standby'",
                        10s))
      << "the page connects and shows the standby screen";
  EXPECT_TRUE(
      browser.WaitUntil("document.getElementById('barrier-state').dataset.state === 'down'", 5s));

  // The car pulls up: the gate checks its plate and asks for a card or ticket.
  ASSERT_TRUE(browser.Click("#car-arrives"));
  ASSERT_TRUE(browser.WaitUntil(TimelineHas("/api/v2/gate/out/check-lpr"), 15s))
      << "the plate check in the timeline";
  EXPECT_TRUE(
      browser.WaitUntil("document.getElementById('loop1').classList.contains('occupied')", 5s));
  ASSERT_TRUE(
      browser.WaitUntil("document.getElementById('screen').dataset.screen === 'alert'", 10s));

  // The first tap reads the card: the payment screen with the amount and the QRIS code.
  ASSERT_TRUE(browser.Click("#tap-card"));
  ASSERT_TRUE(
      browser.WaitUntil("document.getElementById('screen').dataset.screen === 'payment' && "
                        "document.querySelector('#screen .total').textContent.startsWith('Rp')",
                        15s))
      << browser.Evaluate("document.getElementById('screen-line').textContent").dump();
  EXPECT_TRUE(browser.WaitUntil("document.querySelector('#qris svg[data-modules]') !== null", 10s))
      << "the QRIS code drawn from its payload";
  const auto modules =
      browser.Evaluate("Number(document.querySelector('#qris svg').dataset.modules)");
  EXPECT_TRUE(modules.is_number() && modules.get<int>() >= 21 && (modules.get<int>() - 17) % 4 == 0)
      << modules.dump();
  browser.Evaluate("window.scrollTo(0, 0)");
  EXPECT_TRUE(browser.Screenshot(ShotFolder() / "live-view-payment.png"));

  // The second tap pays: the barrier is drawn up and the goodbye screen shows.
  ASSERT_TRUE(browser.WaitUntil("!document.getElementById('tap-card').disabled", 10s));
  ASSERT_TRUE(browser.Click("#tap-card"));
  ASSERT_TRUE(browser.WaitUntil(TimelineHas("deduct"), 15s)) << "the reader charged the card";
  ASSERT_TRUE(
      browser.WaitUntil("document.getElementById('screen').dataset.screen === 'gate_out'", 15s));
  ASSERT_TRUE(
      browser.WaitUntil("document.getElementById('barrier-state').dataset.state === 'up' && "
                        "document.getElementById('arm').dataset.position === '1.00' && "
                        "document.getElementById('light').classList.contains('green')",
                        15s))
      << browser.Evaluate("document.getElementById('barrier-state').textContent").dump();
  browser.Evaluate("window.scrollTo(0, 0)");
  EXPECT_TRUE(browser.Screenshot(ShotFolder() / "live-view-goodbye.png"));

  // The operator calls the gate from the page, with the browser's (fake) microphone: the gate
  // connects the call, and the page gets the gate's audio; hanging up ends it at the gate.
  ASSERT_TRUE(browser.Click("#call"));
  ASSERT_TRUE(browser.WaitUntil(TimelineHas("call-connected"), 30s))
      << browser.Evaluate("document.getElementById('call-state').textContent").dump();
  EXPECT_TRUE(
      browser.WaitUntil("document.getElementById('call-state').dataset.state === 'connected' && "
                        "document.getElementById('call-audio').srcObject !== null",
                        10s))
      << browser.Evaluate("document.getElementById('call-state').textContent").dump();
  ASSERT_TRUE(browser.Click("#call"));
  EXPECT_TRUE(browser.WaitUntil(TimelineHas("call-ended"), 15s)) << "the hang-up reaches the gate";
  EXPECT_EQ(browser.Evaluate("document.getElementById('call-state').dataset.state"), "idle");

  // The same page on a phone: one column, the display first, every control still there.
  ASSERT_TRUE(browser.Resize(390, 844, true));
  EXPECT_TRUE(browser.WaitUntil(
      "document.getElementById('display-card').getBoundingClientRect().width > 300 && "
      "document.getElementById('display-card').getBoundingClientRect().top < "
      "document.getElementById('gate').getBoundingClientRect().top",
      5s));
  EXPECT_EQ(browser.Evaluate("document.documentElement.scrollWidth <= 390"), true)
      << "nothing wider than the phone";
  browser.Evaluate("window.scrollTo(0, 0)");
  EXPECT_TRUE(browser.Screenshot(ShotFolder() / "live-view-phone.png"));
}

}  // namespace
