"""The station's page in a real browser: headless Chromium through its
WebDriver, against a real kestrava-cli station --http with a simulated fleet.

    browser_test.py CLI DEVSIM SCREENSHOT_DIR        the tests
    browser_test.py CLI DEVSIM OUT_DIR --docs-shot   16 slots in mixed states,
                                                     at 1920x1080 and 1366x768

Exits 77 (CTest: skipped), with one line saying why, where Chromium, its
driver or Selenium is not installed."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
SKIP = 77

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

from station_run import StationRun, events

CLI = DEVSIM = SHOTS = None

# Every state each tile showed, as the page drew it: a MutationObserver sees
# the page after each of its renders, however short a state was.
RECORDER = """
window.__seen = {};
const record = () => {
  for (const tile of document.querySelectorAll('#slots .tile')) {
    const name = tile.querySelector('h2').textContent;
    const text = tile.querySelector('.word').textContent;
    const reason = tile.querySelector('.reason');
    const list = (window.__seen[name] = window.__seen[name] || []);
    const last = list[list.length - 1];
    if (last && last.text === text) continue;
    list.push({text, word: text.split(' ')[0], bar: !tile.querySelector('.bar').hidden,
               reason: reason.hidden ? null : reason.textContent});
  }
};
new MutationObserver(record).observe(document.getElementById('slots'),
    {subtree: true, childList: true, characterData: true, attributes: true});
record();
"""


def browser(width=1366, height=768):
    profile = tempfile.mkdtemp(prefix="kestrava-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ["--headless=new", "--disable-gpu", "--user-data-dir=" + profile,
                "--window-size=%d,%d" % (width, height), "--disable-background-networking",
                "--disable-extensions", "--disable-sync", "--disable-default-apps",
                "--no-first-run", "--disable-component-update", "--hide-scrollbars",
                "--force-device-scale-factor=1"]:
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    size_viewport(driver, width, height)
    driver.profile_dir = profile
    return driver


def size_viewport(driver, width, height):
    """The page's own area exactly this size, as on a screen of that size."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1,
                            "mobile": False})


def quit_browser(driver):
    driver.quit()
    shutil.rmtree(driver.profile_dir, ignore_errors=True)


def wait_until(check, timeout=30, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def tile_words(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#slots .tile')).map(t => "
        "[t.querySelector('h2').textContent, t.querySelector('.word').textContent]);")


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


class PageTest(unittest.TestCase):
    def setUp(self):
        self.run_ = StationRun(CLI, DEVSIM)
        self.addCleanup(self.run_.close)
        self.driver = browser()
        self.addCleanup(quit_browser, self.driver)

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, "page-%s.png" % name))

    def open_page(self):
        self.driver.get(self.run_.url)
        wait_until(lambda: self.driver.execute_script("return document.readyState") == "complete")
        self.driver.execute_script(RECORDER)

    def seen(self):
        return self.driver.execute_script("return window.__seen")

    def test_tiles_follow_the_devices_and_the_totals_are_the_stations(self):
        run = self.run_
        run.start(extra=["--greeting-wait", "1.5", "--block-timeout-ms", "1000"])
        self.open_page()
        fleet = run.fleet([
            # arrives twice: each time it greets late, flashes slowly and passes
            "slot=a,greet-after=500,reply-delay=40,rounds=2,again-after=500,stay=200",
            "slot=b,greet-after=500,reply-delay=40,hangup-at=6,stay=200",
            "slot=c,no-greeting,stay=200",
        ])
        shots = set()
        # A screenshot of each word the first time it is on the page.
        while fleet.process.poll() is None:
            for _, text in tile_words(self.driver):
                word = text.split(" ")[0]
                if word not in shots:
                    shots.add(word)
                    self.shot(word)
            time.sleep(0.05)
        self.assertEqual(fleet.wait(), 0, fleet.output())
        left = fleet.output().count("left ")
        self.assertTrue(run.station.wait_for(
            lambda lines: len(events(lines, "slot_emptied")) >= left), run.station.output())
        self.assertTrue(wait_until(lambda: all(
            t == "EMPTY" for _, t in tile_words(self.driver)) and text_of(self.driver, "failed") == "2"),
            tile_words(self.driver))
        shown = {key: text_of(self.driver, key) for key in ["passed", "failed", "in-progress"]}
        rows = [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
                for row in self.driver.find_elements(By.CSS_SELECTOR, "#attempts tr")]
        seen = self.seen()
        self.shot("end")
        station_events = run.stop()

        words = {name: [w for i, w in enumerate(ws) if i == 0 or ws[i - 1] != w]
                 for name, ws in ((n, [e["word"] for e in es]) for n, es in seen.items())}
        self.assertEqual(words, {
            "a": ["WAITING", "FLASHING", "PASS", "EMPTY", "WAITING", "FLASHING", "PASS", "EMPTY"],
            "b": ["WAITING", "FLASHING", "FAIL", "EMPTY"],
            "c": ["WAITING", "FAIL", "EMPTY"],
        })
        # While flashing: the percentage moves and the bar is there; only then.
        flashing = [e for e in seen["a"] if e["word"] == "FLASHING"]
        self.assertGreater(len({e["text"] for e in flashing}), 2, flashing)
        self.assertTrue(all(e["bar"] == (e["word"] == "FLASHING") for es in seen.values() for e in es),
                        seen)
        reasons = {name: [e["reason"] for e in entries if e["word"] == "FAIL"]
                   for name, entries in seen.items()}
        self.assertEqual(reasons, {"a": [], "b": ["Device disconnected!"],
                                   "c": ["No device found!"]})

        totals = [e for e in station_events if e.get("event") == "totals"][0]
        self.assertEqual(shown, {"passed": str(totals["passed"]), "failed": str(totals["failed"]),
                                 "in-progress": "0"})
        self.assertEqual((totals["passed"], totals["failed"]), (2, 2))
        ended = [e for e in station_events if e.get("event") == "attempt_ended"]
        expected_rows = [[str(e["attempt"]), e["slot"],
                          ("PASS" if e["result"] == "succeeded" else "FAIL " + e["message"]),
                          e["serial"] or "\u2013"] for e in reversed(ended)]
        self.assertEqual([row[:4] for row in rows], expected_rows)

    def test_what_a_device_sends_shows_as_text_and_runs_nothing(self):
        run = self.run_
        run.start()
        self.open_page()
        name = "<img src=x onerror=alert(1)>"
        # The identity record holds 8 bytes of serial number and 5 of version.
        run.fleet(["slot=%s,serial=<b>x</b>,version=<s>1,stay=-1" % name])
        self.assertTrue(wait_until(lambda: ["%s" % name, "PASS"] in tile_words(self.driver)),
                        tile_words(self.driver))
        wait_until(lambda: self.driver.find_elements(By.CSS_SELECTOR, "#attempts tr"))
        self.shot("device-text")
        tile = self.driver.find_element(By.CSS_SELECTOR, "#slots .tile")
        dd = [e.get_attribute("textContent") for e in tile.find_elements(By.TAG_NAME, "dd")]
        self.assertEqual(tile.find_element(By.TAG_NAME, "h2").get_attribute("textContent"), name)
        self.assertEqual([dd[0], dd[1]], ["<b>x</b>", "<s>1"])  # serial, version
        row = [c.get_attribute("textContent")
               for c in self.driver.find_elements(By.CSS_SELECTOR, "#attempts tr td")]
        self.assertEqual(row[1:5], [name, "PASS", "<b>x</b>", "<s>1"])
        self.assertEqual(self.driver.find_elements(
            By.CSS_SELECTOR, "#slots img, #slots b, #slots s, #attempts img, #attempts b, "
                             "#attempts s, #announce img"), [])
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def test_unreachable_while_the_station_is_stopped_and_back_after_it_restarts(self):
        run = self.run_
        run.start()
        port = run.port
        self.open_page()
        self.driver.execute_script("window.__sameDocument = true")
        run.fleet(["slot=a,stay=-1"])
        self.assertTrue(wait_until(lambda: ["a", "PASS"] in tile_words(self.driver)))
        self.assertFalse(self.driver.find_element(By.ID, "offline").is_displayed())

        run.stop()
        self.assertTrue(wait_until(lambda: self.driver.find_element(By.ID, "offline").is_displayed()))
        self.assertEqual(text_of(self.driver, "offline"), "Station not reachable \u2013 trying again")
        self.shot("unreachable")

        # The same address again; the device still plugged in is a new attempt,
        # and a new one arrives.
        run.start(http="127.0.0.1:%d" % port)
        run.fleet(["slot=z,stay=-1"])
        self.assertTrue(wait_until(
            lambda: not self.driver.find_element(By.ID, "offline").is_displayed()
            and sorted(tile_words(self.driver)) == [["a", "PASS"], ["z", "PASS"]]),
            tile_words(self.driver))
        self.assertEqual(text_of(self.driver, "passed"), "2")  # the new run's count
        self.assertTrue(self.driver.execute_script("return window.__sameDocument === true"))
        self.shot("back")
        run.stop()


def docs_shot(out_dir):
    """16 slots in mixed states, as a screen on the line shows them."""
    run = StationRun(CLI, DEVSIM, blocks=200, payload=128)
    devices = []
    for i in range(16):
        slot = "pci-0000:00:14.0-usb-0:%d.%d:1.0-port0" % (1 + i // 4, 1 + i % 4)
        kind = i % 6
        if kind in (0, 3):
            devices.append("slot=%s,stay=-1" % slot)  # PASS
        elif kind == 1:
            devices.append("slot=%s,reply-delay=100,stay=-1" % slot)  # FLASHING for a while
        elif kind == 2:
            devices.append("slot=%s,no-greeting,stay=-1" % slot)  # WAITING, then FAIL
        elif kind == 4:
            devices.append("slot=%s,hangup-at=3,stay=-1" % slot)  # FAIL
        else:
            devices.append("slot=%s,stay=100" % slot)  # PASS, then EMPTY
    try:
        run.start(extra=["--greeting-wait", "30"])
        run.fleet(devices)
        time.sleep(3)
        for width, height in [(1920, 1080), (1366, 768)]:
            driver = browser(width, height)
            try:
                driver.get(run.url)
                time.sleep(1.5)
                driver.save_screenshot(os.path.join(out_dir, "station-page-%dx%d.png" % (width, height)))
                full = driver.execute_script("return document.documentElement.scrollHeight")
                size_viewport(driver, width, full)
                time.sleep(0.3)
                driver.save_screenshot(os.path.join(out_dir, "station-page-%dx%d-full.png" % (width, height)))
            finally:
                quit_browser(driver)
        run.stop()
    finally:
        run.close()


def main():
    global CLI, DEVSIM, SHOTS
    CLI, DEVSIM, SHOTS = (os.path.abspath(a) for a in sys.argv[1:4])
    missing = [what for what, there in [("chromium", os.path.exists(CHROMIUM)),
                                        ("chromium-driver", os.path.exists(DRIVER)),
                                        ("python3-selenium", webdriver is not None)] if not there]
    if missing:
        print("browser tests skipped: not installed: " + ", ".join(missing))
        return SKIP
    os.makedirs(SHOTS, exist_ok=True)
    if "--docs-shot" in sys.argv[4:]:
        docs_shot(SHOTS)
        return 0
    result = unittest.main(argv=[sys.argv[0], "-v"] + [a for a in sys.argv[4:]], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
