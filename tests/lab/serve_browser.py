#!/usr/bin/env python3
"""devipctl serve's page in headless Chromium, run in the lab's PC namespace.

Usage: serve_browser.py URL SIM_LOG ARTIFACTS STOP_ASKED STOPPED VOCABULARY

VOCABULARY is `devipctl version --json`'s record. Checks, against 64
simulated devices: the list and its conflicts, explained in devipctl's words
(the page's /api/vocabulary is that record); every
control's accessible name (the browser's accessibility tree); an invalid
address refused in the page and by the server's check for a table of bad
inputs, nothing sent; focus kept on a row's Change across three refreshes,
then a change made with the keyboard alone (Tab, Enter, Escape); two changes
queued at once (each job's change in the question's words, its outcome's
meaning on hover), the second device refused (409) while its job runs, both
done; a filter and a sort; a plan uploaded, its dry run shown, confirmed and
applied; no sideways scroll at 360, 420 and 1280 px, with screenshots at 420
and 1280 px in ARTIFACTS. Last it creates STOP_ASKED, waits for STOPPED
(devipctl serve has ended) and checks that the page says "disconnected"
within 3 s, greys the list and disables every Change.
Exits 0, or 1 after printing what failed.
"""
import json
import os
import re
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.support.ui import WebDriverWait

URL, SIM_LOG, ARTIFACTS, STOP_ASKED, STOPPED, VOCABULARY = sys.argv[1:7]
with open(VOCABULARY, encoding="utf-8") as record:
    WORDS = json.load(record)
EXPLANATIONS = {entry["conflict"]: entry["explanation"] for entry in WORDS["conflicts"]}
MEANINGS = {entry["outcome"]: entry["meaning"] for entry in WORDS["outcomes"]}
DEVICE_COUNT = 64
UIDS = [f"a1b2c3d4{n:08x}" for n in range(1, DEVICE_COUNT + 1)]
ADDRESSES = {uid: f"198.18.0.{10 + n}" for n, uid in enumerate(UIDS, start=1)}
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
DONE_TEXT = r"{uid}: set-ip {before}/255\.254\.0\.0 -> {after}/255\.255\.0\.0: done, verified in \d+\.\d s"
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
                     "--no-first-run", "--window-size=1280,900", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def row_texts(driver):
    return driver.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('#devices tbody tr[data-uid]')]"
        ".map((row) => [row.dataset.uid, row.innerText]));")


def row(driver, uid):
    return driver.find_element(By.CSS_SELECTOR, f'#devices tr[data-uid="{uid}"]')


def change_button(driver, uid):
    return driver.find_element(By.CSS_SELECTOR, f'#devices tr[data-uid="{uid}"] .change-button')


def open_form(driver, uid, address, mask, action="set-ip"):
    change_button(driver, uid).click()
    driver.find_element(By.CSS_SELECTOR, f'#action option[value="{action}"]').click()
    for field, text in (("address", address), ("mask", mask)):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(text)
    driver.find_element(By.ID, "review").click()


def form_open(driver):
    # The form leaves the document with its row when it closes.
    return driver.execute_script(
        "const form = document.getElementById('change'); return Boolean(form) && !form.hidden;")


def dialog_open(driver):
    return driver.find_element(By.ID, "confirm").get_attribute("open") is not None


def job_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#jobs tbody tr')].map((row) =>"
        " ({uid: row.cells[1].textContent, change: row.cells[2].textContent, state: row.cells[3].textContent,"
        " outcome: row.cells[4].textContent, meaning: row.cells[4].title}));")


def job_of(driver, uid):
    found = [job for job in job_rows(driver) if job["uid"] == uid]
    return found[0] if found else None


def device_polls(driver):
    return driver.execute_script(
        "return performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/devices')).length;")


def get_from_page(driver, path):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; getJson(arguments[0]).then(done);", path)


def post_from_page(driver, path, body):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1]; postChange(arguments[0], arguments[1]).then(done);",
        path, body)


def no_sideways_scroll(driver, width):
    driver.set_window_size(width, 900)
    time.sleep(0.5)
    sizes = driver.execute_script(
        "return {document: document.documentElement.scrollWidth, viewport: window.innerWidth,"
        " buttons: Math.max(...[...document.querySelectorAll('.change-button')]"
        ".filter((b) => b.offsetParent).map((b) => b.getBoundingClientRect().right))};")
    check(sizes["document"] <= sizes["viewport"], f"{width} px: the page scrolls sideways: {sizes}")
    check(sizes["buttons"] <= sizes["viewport"], f"{width} px: a Change button is off-screen: {sizes}")
    return sizes


def check_list(driver):
    rows = row_texts(driver)
    check(len(rows) == DEVICE_COUNT, f"{len(rows)} rows, not {DEVICE_COUNT}")
    for uid in UIDS[:3]:
        check(ADDRESSES[uid] in rows[uid], f"row {uid} shows {ADDRESSES[uid]}: {rows[uid]!r}")
        check("! no_local_subnet" in rows[uid], f"row {uid} without its conflict: {rows[uid]!r}")
    # The explanation is devipctl's own, as version --json gives it, served to the page.
    check(get_from_page(driver, "/api/vocabulary") == WORDS, "/api/vocabulary is not devipctl version --json")
    explained = f"no_local_subnet: {EXPLANATIONS['no_local_subnet']}"
    hover = driver.find_element(By.CSS_SELECTOR, f'#devices tr[data-uid="{UIDS[0]}"] td.ip')
    check(hover.get_attribute("title") == explained, f"the conflict's hover: {hover.get_attribute('title')!r}")
    legend = driver.find_element(By.ID, "conflicts").text
    check(legend == explained, f"the conflicts' line: {legend!r}, devipctl's: {explained!r}")
    # Names as the accessibility tree gives them to a screen reader.
    for uid in (UIDS[0], UIDS[-1]):
        button = change_button(driver, uid)
        check(button.accessible_name == f"Change device {uid}" and button.aria_role == "button",
              f"Change of {uid}: {button.accessible_name!r} ({button.aria_role})")
    named = {"filter": "Filter", "plan-file": "Plan", "download": "Download the list (CSV)",
             "plan-check": "Show the dry run"}
    for element_id, name in named.items():
        got = driver.find_element(By.ID, element_id).accessible_name
        check(got == name, f"#{element_id} is named {got!r}, not {name!r}")
    sorts = [button.accessible_name for button in driver.find_elements(By.CSS_SELECTOR, "#devices .sort")]
    check(sorts == ["UID", "IP address", "Mask", "Interface", "Last heard"], f"sort buttons: {sorts!r}")
    print(f"serve_browser: {DEVICE_COUNT} devices listed, each flagged no_local_subnet in devipctl's words; every control named")


def check_refusals(driver):
    before = frames_received()
    open_form(driver, UIDS[0], "198.18.0.0/16", "")
    WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "form-error").text)
    error = driver.find_element(By.ID, "form-error").text
    check(error == "198.18.0.0 is the network address of mask 255.255.0.0", f"page's refusal: {error!r}")
    check(not dialog_open(driver), "a dialog opened for a bad address")
    check("chosen" in row(driver, UIDS[0]).get_attribute("class"), "the chosen row is not marked")
    placed = driver.execute_script(
        "const form = document.getElementById('change-row');"
        "return form.previousElementSibling.dataset.uid;")
    check(placed == UIDS[0], f"the form sits under row {placed!r}, not under its device's")
    for address, mask, message in BAD_INPUTS:
        server = post_from_page(driver, "/api/check",
                                {"uid": UIDS[0], "action": "set-ip", "address": address, "mask": mask})
        check(server["status"] == 400 and server["body"].get("error") == message,
              f"check of {address!r} {mask!r}: {server!r}")
    # Escape closes the form and gives the focus back to the row's Change.
    driver.find_element(By.ID, "address").send_keys(Keys.ESCAPE)
    check(not form_open(driver), "Escape left the form open")
    check(driver.execute_script("return document.activeElement.closest('tr')?.dataset.uid") == UIDS[0],
          "after Escape the focus is not on the row's Change")
    time.sleep(1)
    check(frames_received() == before, "a frame reached the simulator for an invalid input")
    print(f"serve_browser: an invalid address refused in the page; {len(BAD_INPUTS)} bad inputs "
          "refused by the server's check; nothing sent")


def check_keyboard_change(driver, wait):
    uid = UIDS[0]
    # Tab from the filter to the first row's Change; the focus stays through three refreshes.
    filter_box = driver.find_element(By.ID, "filter")
    filter_box.click()
    for presses in range(12):
        ActionChains(driver).send_keys(Keys.TAB).perform()
        if driver.execute_script("return document.activeElement.classList.contains('change-button')"):
            break
    focused = driver.switch_to.active_element
    check(focused.accessible_name == f"Change device {uid}", f"Tab reached {focused.accessible_name!r}")
    polls = device_polls(driver)
    WebDriverWait(driver, 10).until(lambda d: device_polls(d) >= polls + 3)
    check(driver.switch_to.active_element == focused, "the focus left the Change button during three refreshes")
    ActionChains(driver).send_keys(Keys.ENTER).perform()
    check(driver.switch_to.active_element.get_attribute("id") == "address", "Enter did not open the form at the address")
    ActionChains(driver).send_keys("198.18.7.1/16", Keys.ENTER).perform()
    wait.until(dialog_open)
    question = driver.find_element(By.ID, "confirm-text").text
    check(question == f"Device {uid} (now 198.18.0.11/255.254.0.0): set the IP address to 198.18.7.1/255.255.0.0?",
          f"confirmation: {question!r}")
    dialog = driver.find_element(By.ID, "confirm")
    check(dialog.aria_role == "dialog" and dialog.accessible_name == question,
          f"the dialog reads as {dialog.aria_role} {dialog.accessible_name!r}")
    before = frames_received()
    ActionChains(driver).send_keys(Keys.ESCAPE).perform()
    wait.until(lambda d: not dialog_open(d))
    check(frames_received() == before and not job_rows(driver), "Escape in the dialog sent the change")
    ActionChains(driver).send_keys(Keys.ENTER).perform()  # the focus is back in the address field
    wait.until(dialog_open)
    check(driver.switch_to.active_element.get_attribute("id") == "confirm-send", "the dialog's focus is not on Send")
    ActionChains(driver).send_keys(Keys.ENTER).perform()
    WebDriverWait(driver, 40).until(lambda d: (job_of(d, uid) or {}).get("state") == "done")
    job = job_of(driver, uid)
    check(re.fullmatch(DONE_TEXT.format(uid=uid, before=r"198\.18\.0\.11", after=r"198\.18\.7\.1"), job["outcome"]),
          f"the job's outcome: {job!r}")
    check(job["change"] == "set the IP address to 198.18.7.1/255.255.0.0" and job["meaning"] == f"done: {MEANINGS['done']}",
          f"the job's change and its outcome's meaning: {job!r}")
    wait.until(lambda d: "198.18.7.1" in row_texts(d).get(uid, ""))
    print("serve_browser: focus kept through three refreshes; a change made with Tab, Enter and Escape alone")


def check_two_at_once(driver, wait):
    first, second = UIDS[1], UIDS[2]
    for uid, address in ((first, "198.18.7.2/16"), (second, "198.18.7.3/16")):
        open_form(driver, uid, address, "")
        wait.until(dialog_open)
        driver.find_element(By.ID, "confirm-send").click()
        wait.until(lambda d: job_of(d, uid) is not None)
        if uid == first:
            # In flight (the device waits 3 s before its reply): no second change, in the page or by serve.
            check(not change_button(driver, first).is_enabled(), "a device with a job in flight can be changed again")
            again = post_from_page(driver, "/api/change", {"uid": first, "action": "set-ip", "address": "198.18.7.9/16"})
            check(again["status"] == 409, f"serve took a second change of a busy device: {again!r}")
    states = {uid: job_of(driver, uid)["state"] for uid in (first, second)}
    check(states[first] != "done", f"the first change ended before the second was queued: {states}")
    WebDriverWait(driver, 40).until(
        lambda d: all((job_of(d, uid) or {}).get("state") == "done" for uid in (first, second)))
    for uid, before, after in ((first, "198.18.0.12", "198.18.7.2"), (second, "198.18.0.13", "198.18.7.3")):
        outcome = job_of(driver, uid)["outcome"]
        check(re.fullmatch(DONE_TEXT.format(uid=uid, before=re.escape(before), after=re.escape(after)), outcome),
              f"{uid}'s outcome: {outcome!r}")
    wait.until(lambda d: change_button(d, first).is_enabled() and "198.18.7.3" in row_texts(d).get(second, ""))
    print("serve_browser: two changes queued at once, a third refused with 409, both done")


def check_filter_and_sort(driver):
    filter_box = driver.find_element(By.ID, "filter")
    for typed, shown in (("198.18.0.7", ["a1b2c3d40000003c", "a1b2c3d40000003d", "a1b2c3d40000003e",
                                         "a1b2c3d40000003f", "a1b2c3d400000040"]),
                         ("A1B2C3D40000004", ["a1b2c3d400000040"]), ("no such device", [])):
        filter_box.clear()
        filter_box.send_keys(typed)
        visible = [r.get_attribute("data-uid") for r in driver.find_elements(By.CSS_SELECTOR, "#devices tbody tr[data-uid]")
                   if r.is_displayed()]
        check(visible == shown, f"filter {typed!r} shows {visible!r}")
        count = driver.find_element(By.ID, "count").text
        check(count == f"({len(shown)} of {DEVICE_COUNT} shown)", f"filter {typed!r}: count {count!r}")
    driver.execute_script("const box = document.getElementById('filter'); box.value = '';"
                          "box.dispatchEvent(new Event('input'));")
    sort_ip = driver.find_element(By.CSS_SELECTOR, '#devices .sort[data-key="ip"]')
    sort_ip.click()
    sort_ip.click()
    header = driver.find_element(By.CSS_SELECTOR, '#devices th[data-key="ip"]').get_attribute("aria-sort")
    first = driver.find_element(By.CSS_SELECTOR, "#devices tbody tr[data-uid]").get_attribute("data-uid")
    check(header == "descending" and first == UIDS[2], f"IP sorted {header}: first row {first}")
    driver.find_element(By.CSS_SELECTOR, '#devices .sort[data-key="uid"]').click()
    print("serve_browser: the filter shows what matches, with its count; the IP column sorts")


def check_plan(driver, wait, folder):
    path = os.path.join(folder, "plan.csv")
    with open(path, "w", encoding="utf-8") as plan:
        plan.write("uid,ip,mask\n# the page takes apply's plans\n"
                   "a1b2c3d400000004,198.18.8.4/16,\na1b2c3d400000005,198.18.8.5,255.255.0.0\n"
                   "a1b2c3d400000006,198.18.0.16,255.254.0.0\na1b2c3d400000099,198.18.8.9/16,\n")
    before = frames_received()
    driver.find_element(By.ID, "plan-file").send_keys(path)
    driver.find_element(By.ID, "plan-check").click()
    wait.until(lambda d: d.find_element(By.ID, "plan-result").is_displayed())
    summary = driver.find_element(By.ID, "plan-summary").text
    check(summary == "Dry run: change 2, unchanged 1, not found 1.", f"dry run summary: {summary!r}")
    lines = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#plan-rows tbody tr")]
    check(len(lines) == 4 and "line 3 a1b2c3d400000004: change 198.18.0.14/255.254.0.0 -> 198.18.8.4/255.255.0.0 on"
          in lines[0] and "line 6 a1b2c3d400000099: not found" in lines[3], f"dry run rows: {lines!r}")
    time.sleep(0.5)
    check(frames_received() == before, "the dry run sent a frame")
    driver.find_element(By.ID, "plan-apply").click()
    wait.until(dialog_open)
    question = driver.find_element(By.ID, "confirm-text").text
    check(question == "Apply the plan: change 2, unchanged 1, not found 1?", f"plan's question: {question!r}")
    driver.find_element(By.ID, "confirm-send").click()

    def states(d):
        return d.execute_script(
            "return [...document.querySelectorAll('#plan-rows tbody .plan-state')].map((cell) => cell.innerText);")
    WebDriverWait(driver, 40).until(lambda d: all(not s.endswith(("queued", "running")) and "applied" in s
                                                  for s in states(d)[:2]))
    got = states(driver)
    check(re.fullmatch(r"line 3 a1b2c3d400000004: applied 198\.18\.0\.14/255\.254\.0\.0 -> 198\.18\.8\.4/255\.255\.0\.0,"
                       r" verified in \d+\.\d s", got[0]), f"plan row's outcome: {got!r}")
    check(got[2:] == ["unchanged", "not-found"], f"plan rows not sent: {got[2:]!r}")
    wait.until(lambda d: "198.18.8.5" in row_texts(d).get("a1b2c3d400000005", ""))
    print("serve_browser: a plan uploaded, its dry run shown row by row, confirmed, applied and verified")


def check_widths(driver):
    for width in (1280, 360):
        no_sideways_scroll(driver, width)
    # The wide screenshot: the changed devices filtered, a form open, the jobs and the plan below.
    driver.set_window_size(1280, 1500)
    driver.find_element(By.ID, "filter").send_keys("198.18.7.")
    change_button(driver, UIDS[1]).click()
    driver.execute_script("window.scrollTo(0, 0)")
    time.sleep(0.3)
    driver.save_screenshot(os.path.join(ARTIFACTS, "page-1280.png"))
    driver.find_element(By.ID, "address").send_keys(Keys.ESCAPE)
    driver.execute_script("const box = document.getElementById('filter'); box.value = '';"
                          "box.dispatchEvent(new Event('input'));")
    sizes = no_sideways_scroll(driver, 420)
    change_button(driver, UIDS[3]).click()
    driver.execute_script("document.getElementById('change-row').scrollIntoView({block: 'center'})")
    time.sleep(0.3)
    driver.save_screenshot(os.path.join(ARTIFACTS, "page-420.png"))
    driver.find_element(By.ID, "address").send_keys(Keys.ESCAPE)
    driver.set_window_size(1280, 900)
    print(f"serve_browser: no sideways scroll at 360, 420 and 1280 px ({sizes}); screenshots in {ARTIFACTS}")


def check_disconnected(driver):
    heard = row(driver, UIDS[10]).find_element(By.CSS_SELECTOR, ".heard").text
    open(STOP_ASKED, "w").close()
    for tries in range(300):
        if os.path.exists(STOPPED):
            break
        time.sleep(0.1)
    stopped = time.monotonic()
    check(os.path.exists(STOPPED), "devipctl serve did not end when asked")
    WebDriverWait(driver, 10, poll_frequency=0.1).until(
        lambda d: "disconnected" in d.execute_script("return document.body.className"))
    took = time.monotonic() - stopped
    check(took <= 3, f"the page said disconnected {took:.1f} s after serve ended")
    status = driver.find_element(By.ID, "connection").text
    check(status.startswith("disconnected: devipctl serve is not answering"), f"the page's status: {status!r}")
    enabled = [b for b in driver.find_elements(By.CSS_SELECTOR, ".change-button") if b.is_enabled()]
    check(not enabled and not driver.find_element(By.ID, "plan-check").is_enabled(),
          f"{len(enabled)} Change buttons still active after serve ended")
    grey = driver.execute_script("return getComputedStyle(document.getElementById('devices')).opacity")
    check(float(grey) < 1, f"the list is not greyed ({grey})")
    time.sleep(2.5)
    later = row(driver, UIDS[10]).find_element(By.CSS_SELECTOR, ".heard").text
    check(later != heard and later != "just now", f"last heard stands still: {heard!r}, then {later!r}")
    print(f"serve_browser: serve ended: 'disconnected' within {took:.1f} s, the list greyed, every Change off,"
          f" last heard still counting ({later})")


def main():
    profile = tempfile.mkdtemp(prefix="serve-browser-")
    os.environ["HOME"] = profile
    driver = browser(profile)
    driver.set_script_timeout(15)
    wait = WebDriverWait(driver, 20)
    try:
        # Without the token: a small page that says where to go.
        driver.get(URL.split("?")[0])
        check("needs the address that devipctl serve printed" in driver.find_element(By.TAG_NAME, "h1").text,
              f"the page without its token: {driver.page_source[:200]!r}")
        driver.get(URL)
        wait.until(lambda d: len(row_texts(d)) == DEVICE_COUNT)
        check_list(driver)
        check_refusals(driver)
        check_keyboard_change(driver, wait)
        check_two_at_once(driver, wait)
        check_filter_and_sort(driver)
        check_plan(driver, wait, profile)
        check_widths(driver)
        check_disconnected(driver)
    finally:
        driver.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
