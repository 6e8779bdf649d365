#!/usr/bin/env python3
"""devipctl serve's page in headless Chromium, run in the lab's PC namespace.

Usage: serve_browser.py URL SIM_LOG SCREENSHOT

Checks: the list shows the simulator's devices; an invalid address is refused
in the page with its message and nothing reaches the wire, the page's rules
giving the server's message for each of a table of bad inputs; a change made
in the page is confirmed in a dialog that names the device and the change,
sent, verified and shown in the list and the session's log. Saves a screenshot.
Exits 0, or 1 after printing what failed.
"""
import os
import re
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

URL, SIM_LOG, SCREENSHOT = sys.argv[1:4]
DEVICES = {"a1b2c3d400000001": "198.18.0.11", "a1b2c3d400000002": "198.18.0.12",
           "a1b2c3d400000003": "198.18.0.13"}
# Bad inputs and the message that devipctl set-ip gives for each.
BAD_INPUTS = [
    ("198.18.0.0/16", "", "198.18.0.0 is the network address of mask 255.255.0.0"),
    ("198.18.255.255", "255.255.0.0", "198.18.255.255 is the broadcast address of mask 255.255.0.0"),
    ("198.18.1.1/33", "", 'prefix length "33" in "198.18.1.1/33" is not 0 to 32'),
    ("198.18.1.1/016", "", 'prefix length "016" in "198.18.1.1/016" is not 0 to 32'),
    ("198.18.1.256", "255.255.0.0", 'address "198.18.1.256" is not an IPv4 address (four numbers 0-255 joined by dots)'),
    ("198.18.01.1/16", "", 'address "198.18.01.1" is not an IPv4 address (four numbers 0-255 joined by dots)'),
    ("198.18.1.1", "", "no mask for 198.18.1.1: give MASK or write 198.18.1.1/PREFIX"),
    ("198.18.1.1", "255.0.255.0", "mask 255.0.255.0 is not contiguous (ones, then zeros)"),
    ("198.18.1.1", "255.255.0.1x", 'mask "255.255.0.1x" is not an IPv4 address (four numbers 0-255 joined by dots)'),
    ("198.18.1.1/16", "255.255.0.0", '"198.18.1.1/16" has a prefix length and a mask "255.255.0.0" follows: give only one of them'),
    ("", "", 'address "" is not an IPv4 address (four numbers 0-255 joined by dots)'),
    ("127.0.0.5/8", "", "127.0.0.5 is a loopback address (127.0.0.0/8), which no device may have"),
    ("198.51.100.1/24", "", "198.51.100.1 is this PC's own address (on " + os.environ.get("LAB_PREFIX", "") + "p1)"),
    ("198.18.0.13/15", "", "198.18.0.13 is announced by another device, a1b2c3d400000003"),
]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"serve_browser: FAILED: {what}", file=sys.stderr)
    return condition


def frames_received():
    with open(SIM_LOG, encoding="utf-8") as log:
        return sum('"event":"frame_received"' in line for line in log)


def browser(profile):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--window-size=1200,900", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def row_texts(driver):
    return driver.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('#devices tbody tr')]"
        ".map((row) => [row.dataset.uid, row.innerText]));")


def click_change(driver, uid):
    # The list is drawn anew every second: a button found may be gone when clicked.
    for attempt in range(5):
        try:
            driver.find_element(By.CSS_SELECTOR, f'#devices tr[data-uid="{uid}"] .change-button').click()
            return
        except StaleElementReferenceException:
            time.sleep(0.1)
    raise RuntimeError(f"the Change button of {uid} kept going stale")


def open_form(driver, uid, address, mask, action="set-ip"):
    click_change(driver, uid)
    driver.find_element(By.CSS_SELECTOR, f'#action option[value="{action}"]').click()
    for field, text in (("address", address), ("mask", mask)):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(text)
    driver.find_element(By.ID, "review").click()


def main():
    profile = tempfile.mkdtemp(prefix="serve-browser-")
    os.environ["HOME"] = profile
    driver = browser(profile)
    driver.set_script_timeout(15)
    wait = WebDriverWait(driver, 20)
    try:
        driver.get(URL)
        # The list shows the devices as they are heard.
        wait.until(lambda d: set(DEVICES) <= set(row_texts(d)))
        rows = row_texts(driver)
        for uid, address in DEVICES.items():
            check(address in rows[uid], f"row {uid} shows {address}: {rows[uid]!r}")
        # The lab's devices sit outside the PC's subnet: each row says so, the hover and a line explain it.
        for uid in DEVICES:
            check("! no_local_subnet" in rows[uid], f"row {uid} without its conflict: {rows[uid]!r}")
        hover = driver.find_element(By.CSS_SELECTOR, '#devices tr[data-uid="a1b2c3d400000001"] td.ip')
        check(hover.get_attribute("title").startswith("no_local_subnet: no interface of this PC"),
              f"the conflict's hover: {hover.get_attribute('title')!r}")
        legend = driver.find_element(By.ID, "conflicts").text
        check(legend.startswith("no_local_subnet: no interface of this PC shares the device's subnet"),
              f"the conflicts' line: {legend!r}")
        print("serve_browser: the list shows the simulator's three devices, each flagged no_local_subnet")

        # An invalid address: the page refuses it, no dialog, nothing sent.
        before = frames_received()
        open_form(driver, "a1b2c3d400000001", "198.18.0.0/16", "")
        error = driver.find_element(By.ID, "form-error").text
        check(error == "198.18.0.0 is the network address of mask 255.255.0.0", f"page's refusal: {error!r}")
        check(not driver.find_element(By.ID, "confirm").get_attribute("open"), "a dialog opened for a bad address")
        # The server's check answers the page with devipctl's own words, and sends nothing.
        for address, mask, message in BAD_INPUTS:
            server = driver.execute_async_script(
                """const done = arguments[arguments.length - 1];
                   postChange('/api/check', {uid: 'a1b2c3d400000001', action: 'set-ip',
                                             address: arguments[0], mask: arguments[1]}).then(done);""",
                address, mask)
            check(server["status"] == 400 and server["body"].get("error") == message,
                  f"check of {address!r} {mask!r}: {server!r}")
        time.sleep(1)
        check(frames_received() == before, "a frame reached the simulator for an invalid input")
        changes = driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; api('/api/changes').then((r) => r.json()).then(done);")
        check(changes["changes"] == [], f"the session's log has entries: {changes!r}")
        print(f"serve_browser: an invalid address refused in the page; {len(BAD_INPUTS)} bad inputs "
              "refused by the server's check; nothing sent")

        # A change: confirmed in a dialog that names device and change, sent, verified, shown.
        open_form(driver, "a1b2c3d400000002", "198.18.7.7/16", "")
        wait.until(lambda d: d.find_element(By.ID, "confirm").get_attribute("open"))
        question = driver.find_element(By.ID, "confirm-text").text
        check(question == "Device a1b2c3d400000002 (now 198.18.0.12/255.254.0.0): "
              "set the IP address to 198.18.7.7/255.255.0.0?", f"confirmation: {question!r}")
        driver.find_element(By.ID, "confirm-send").click()
        outcome = driver.find_element(By.ID, "outcome")
        WebDriverWait(driver, 40).until(lambda d: "Sending" not in outcome.text)
        check(re.fullmatch(r"a1b2c3d400000002: set-ip 198\.18\.0\.12/255\.254\.0\.0 -> "
                           r"198\.18\.7\.7/255\.255\.0\.0: done, verified in \d+\.\d s", outcome.text),
              f"outcome: {outcome.text!r}")
        wait.until(lambda d: "198.18.7.7" in row_texts(d).get("a1b2c3d400000002", ""))
        logged = driver.find_elements(By.CSS_SELECTOR, "#changes tbody tr")
        check(len(logged) == 1 and "set-ip" in logged[0].text and logged[0].text.endswith("done 0 yes"),
              f"the session's log: {[row.text for row in logged]!r}")
        print("serve_browser: a change confirmed, sent, verified, listed and logged")
        click_change(driver, "a1b2c3d400000003")
        driver.save_screenshot(SCREENSHOT)
    finally:
        driver.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
