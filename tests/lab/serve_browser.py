#!/usr/bin/env python3
"""devipctl serve's page in headless Chromium, run in the lab's PC namespace.

Usage: serve_browser.py URL SIM_LOG ARTIFACTS LAB_DIR VOCABULARY

VOCABULARY is `devipctl version --json`'s record. Checks, against 64
simulated devices in LAN 1 and two in LAN 2 that refuse every order (one
announcing an address of LAN 1's): on first load at 1280x900, the problems
counted in serve's words above the list with each device's UID in view, their
rows marked, the notes quiet, the filter finding them by kind, by word and
by "problems only", and saying when nothing matches; the list and its
conflicts, explained in devipctl's words
(the page's /api/vocabulary is that record); every
control's accessible name (the browser's accessibility tree); an invalid
address refused in the page and by the server's check for a table of bad
inputs, nothing sent; focus kept on a row's Change across three refreshes,
then a change made with the keyboard alone (Tab, Enter, Escape); two changes
queued at once (each job's change in the question's words, its outcome's
meaning on hover), the second device refused (409) while its job runs, the
columns not moved by the busy marker, both done; a refused change failed in
the jobs list and marked on its row until dismissed; a filter and a sort; a
plan uploaded, its dry run shown, confirmed and applied, its progress in the
status area, which stays in view scrolled to the bottom, its final tally, and
its failed row retried as a plan of its own; two devices chosen and given
addresses from A up as a plan, its dry run shown to apply; no sideways scroll at 360, 420 and 1280
px, with screenshots at 360 and 1280 px in ARTIFACTS; LAN 2 falling silent:
its rows stale as a whole, the question saying when the device was last
heard, then both removed in words, which go once they announce again; before that, LAN 2 silent: an unanswered
change's mark gives its own advice, naming the interface. Last serve ends (the page says
"disconnected" within 3 s, greys the list and disables every Change), starts
again with its token file (the page carries on), and starts with a new token
(the page says serve restarted). What happens outside the browser is asked
for by creating LAB_DIR/ask-WORD, and done when LAB_DIR/done-WORD appears.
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

URL, SIM_LOG, ARTIFACTS, LAB_DIR, VOCABULARY = sys.argv[1:6]
with open(VOCABULARY, encoding="utf-8") as record:
    WORDS = json.load(record)
EXPLANATIONS = {entry["conflict"]: entry["explanation"] for entry in WORDS["conflicts"]}
MEANINGS = {entry["outcome"]: entry["meaning"] for entry in WORDS["outcomes"]}
UIDS = [f"a1b2c3d4{n:08x}" for n in range(1, 65)]
ADDRESSES = {uid: f"198.18.0.{10 + n}" for n, uid in enumerate(UIDS, start=1)}
SHARED, TWIN, REFUSER = UIDS[29], "a1b2c3d4000000f1", "a1b2c3d4000000f2"  # TWIN in LAN 2 announces SHARED's 198.18.0.40
DEVICE_COUNT = len(UIDS) + 2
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


def ask(word, seconds=30):
    """Has the lab do `word` (serve_browser.sh) and waits until it is done."""
    open(os.path.join(LAB_DIR, f"ask-{word}"), "w").close()
    done = os.path.join(LAB_DIR, f"done-{word}")
    for tries in range(seconds * 10):
        if os.path.exists(done):
            return True
        time.sleep(0.1)
    return check(False, f"the lab did not do {word!r}")


def click(driver, element):
    """Clicks `element` once it is in the middle of the window, clear of the sticky header."""
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    element.click()


def shown_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#devices tbody tr[data-uid]')]"
        ".filter((row) => row.getClientRects().length > 0).map((row) => row.dataset.uid);")


def set_filter(driver, text):
    driver.execute_script("const box = document.getElementById('filter'); box.value = arguments[0];"
                          "box.dispatchEvent(new Event('input'));", text)


def in_view(driver, element):
    return driver.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;", element)


def header_lefts(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#devices thead th')].map((th) => th.getBoundingClientRect().left);")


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
    click(driver, change_button(driver, uid))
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
        check("(no_local_subnet)" in rows[uid], f"row {uid} without its quiet note: {rows[uid]!r}")
    # The explanation is devipctl's own, as version --json gives it, served to the page.
    check(get_from_page(driver, "/api/vocabulary") == WORDS, "/api/vocabulary is not devipctl version --json")
    explained = f"no_local_subnet: {EXPLANATIONS['no_local_subnet']}"
    hover = driver.find_element(By.CSS_SELECTOR, f'#devices tr[data-uid="{UIDS[0]}"] td.ip')
    check(hover.get_attribute("title") == explained, f"the conflict's hover: {hover.get_attribute('title')!r}")
    legend = driver.find_element(By.ID, "conflicts").text.split("\n")
    shared = f"duplicate_ip: {EXPLANATIONS['duplicate_ip']}"
    check(sorted(legend) == sorted([explained, shared]), f"the conflicts' lines: {legend!r}")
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
    print(f"serve_browser: {DEVICE_COUNT} devices listed, no_local_subnet a quiet note in devipctl's words; every control named")


def check_problems_first(driver):
    WebDriverWait(driver, 10).until(lambda d: d.find_element(By.ID, "problems").is_displayed())
    problems = driver.find_element(By.ID, "problems")
    check(problems.text == f"2 devices share 198.18.0.40: {SHARED} {TWIN}", f"the problems' line: {problems.text!r}")
    severities = {entry["conflict"]: entry["severity"] for entry in WORDS["conflicts"]}
    check(severities == {"duplicate_ip": "problem", "duplicate_uid": "problem", "local_address": "problem",
                         "no_local_subnet": "note"}, f"the severities served: {severities}")
    # At 1280x900, on first load, each device with a problem is in view, wherever its row sorts.
    for uid in (SHARED, TWIN):
        button = problems.find_element(By.CSS_SELECTOR, f'button[aria-label="Show device {uid}"]')
        check(in_view(driver, button), f"{uid}, which has a problem, is not in view on first load")
        check("problem" in row(driver, uid).get_attribute("class").split(), f"row {uid} is not marked a problem")
    check("problem" not in row(driver, UIDS[0]).get_attribute("class").split(), "a note is marked a problem")
    colours = driver.execute_script(
        "return [arguments[0], arguments[1]].map((uid) => getComputedStyle("
        "document.querySelector(`#devices tr[data-uid='${uid}'] td.ip`)).color);", SHARED, UIDS[0])
    check(colours[0] != colours[1], f"a problem's address looks like a note's: {colours}")
    for typed in ("duplicate_ip", "Duplicate", "problem"):
        set_filter(driver, typed)
        check(shown_rows(driver) == [SHARED, TWIN], f"filter {typed!r} shows {shown_rows(driver)!r}")
    set_filter(driver, "")
    driver.find_element(By.ID, "problems-only").click()
    check(shown_rows(driver) == [SHARED, TWIN], f"problems only shows {shown_rows(driver)!r}")
    driver.find_element(By.ID, "problems-only").click()
    set_filter(driver, "zzz")
    nothing = driver.find_element(By.ID, "no-match")
    check(nothing.is_displayed() and nothing.text == "No device matches the filter.", f"no match: {nothing.text!r}")
    set_filter(driver, "")
    check(not nothing.is_displayed() and len(shown_rows(driver)) == DEVICE_COUNT, "the filter did not clear")
    problems.find_element(By.CSS_SELECTOR, f'button[aria-label="Show device {TWIN}"]').click()
    time.sleep(0.3)
    check(in_view(driver, row(driver, TWIN)), "the problem's UID did not bring its row into view")
    driver.execute_script("window.scrollTo(0, 0)")
    print("serve_browser: on first load the duplicate address is counted above the list, both devices in view,"
          " their rows marked; found by kind, word and 'problems only'; a filter without match says so")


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
    lefts = header_lefts(driver)
    for uid, address in ((first, "198.18.7.2/16"), (second, "198.18.7.3/16")):
        open_form(driver, uid, address, "")
        wait.until(dialog_open)
        driver.find_element(By.ID, "confirm-send").click()
        wait.until(lambda d: job_of(d, uid) is not None)
        if uid == first:
            check(header_lefts(driver) == lefts, f"the busy marker moved the columns: {lefts} -> {header_lefts(driver)}")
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
    print("serve_browser: two changes queued at once, a third refused with 409, the columns unmoved, both done")


def mark_of(driver, uid):
    marks = driver.find_elements(By.CSS_SELECTOR, f'#devices tr.mark[data-mark-for="{uid}"]')
    return marks[0] if marks else None


def check_mark_advice(driver, mark):
    """The mark's next step is its job's own advice, as serve's record of the job gives it; returns that."""
    record = get_from_page(driver, f"/api/jobs/{mark.get_attribute('data-job')}")
    advice = (record.get("change") or {}).get("advice", "")
    check(advice and advice in mark.text, f"the mark lacks its job's advice {advice!r}: {mark.text!r}")
    return advice


def check_failed_mark(driver, wait):
    open_form(driver, REFUSER, "198.18.0.201/15", "")
    wait.until(dialog_open)
    driver.find_element(By.ID, "confirm-send").click()
    WebDriverWait(driver, 20).until(lambda d: (job_of(d, REFUSER) or {}).get("state") in ("failed", "done"))
    job = job_of(driver, REFUSER)
    check(job["state"] == "failed" and "refused" in job["meaning"], f"the refused job: {job!r}")
    wait.until(lambda d: mark_of(d, REFUSER) is not None)
    mark = mark_of(driver, REFUSER)
    above = driver.execute_script("return arguments[0].previousElementSibling.dataset.uid", mark)
    check(above == REFUSER, f"the mark sits under {above!r}")
    check(mark.text.startswith(job["outcome"]), f"the row's mark: {mark.text!r}, the job's: {job['outcome']!r}")
    check_mark_advice(driver, mark)
    polls = device_polls(driver)
    WebDriverWait(driver, 10).until(lambda d: device_polls(d) >= polls + 1)
    check(mark_of(driver, REFUSER) is not None, "the mark went before it was dismissed")
    click(driver, mark.find_element(By.CSS_SELECTOR, ".dismiss"))
    polls = device_polls(driver)
    WebDriverWait(driver, 10).until(lambda d: device_polls(d) >= polls + 1)
    check(mark_of(driver, REFUSER) is None, "the mark stayed after Dismiss")
    print("serve_browser: a refused change says failed in the jobs list and marks its row in its words until dismissed")


def check_filter_and_sort(driver):
    filter_box = driver.find_element(By.ID, "filter")
    for typed, shown in (("198.18.0.7", ["a1b2c3d40000003c", "a1b2c3d40000003d", "a1b2c3d40000003e",
                                         "a1b2c3d40000003f", "a1b2c3d400000040"]),
                         ("A1B2C3D40000004", ["a1b2c3d400000040"]), ("no such device", [])):
        filter_box.clear()
        filter_box.send_keys(typed)
        visible = shown_rows(driver)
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
                   "a1b2c3d400000006,198.18.0.16,255.254.0.0\na1b2c3d400000099,198.18.8.9/16,\n"
                   f"{REFUSER},198.18.0.202,255.254.0.0\n")
    before = frames_received()
    driver.find_element(By.ID, "plan-file").send_keys(path)
    driver.find_element(By.ID, "plan-check").click()
    wait.until(lambda d: d.find_element(By.ID, "plan-result").is_displayed())
    summary = driver.find_element(By.ID, "plan-summary").text
    check(summary == "Dry run: change 3, unchanged 1, not found 1.", f"dry run summary: {summary!r}")
    lines = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#plan-rows tbody tr")]
    check(len(lines) == 5 and "line 3 a1b2c3d400000004: change 198.18.0.14/255.254.0.0 -> 198.18.8.4/255.255.0.0 on"
          in lines[0] and "line 6 a1b2c3d400000099: not found" in lines[3], f"dry run rows: {lines!r}")
    time.sleep(0.5)
    check(frames_received() == before, "the dry run sent a frame")
    driver.find_element(By.ID, "plan-apply").click()
    wait.until(dialog_open)
    question = driver.find_element(By.ID, "confirm-text").text
    check(question == "Apply the plan: change 3, unchanged 1, not found 1?", f"plan's question: {question!r}")
    driver.find_element(By.ID, "confirm-send").click()

    # While it runs (each row takes 3 s), the status area shows its progress, in view at the page's bottom.
    progress = driver.find_element(By.ID, "plan-progress-text")
    WebDriverWait(driver, 10, poll_frequency=0.1).until(lambda d: progress.text.startswith("Plan: "))
    check(re.fullmatch(r"Plan: [0-2]/3 done(, [1-3] in flight)?\.", progress.text), f"the plan's progress: {progress.text!r}")
    driver.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
    time.sleep(0.2)
    check(driver.execute_script("return window.scrollY") > 500, "the page did not scroll")
    status = driver.find_element(By.ID, "status")
    check(in_view(driver, status) and progress.is_displayed(), "the status area is out of view when scrolled")
    flying = driver.find_element(By.ID, "in-flight").text
    check(re.fullmatch(r"In flight \([1-3]\): a1b2c3d4\w+ (queued|running)(, a1b2c3d4\w+ (queued|running))*", flying),
          f"the jobs in flight: {flying!r}")

    def states(d):
        return d.execute_script(
            "return [...document.querySelectorAll('#plan-rows tbody .plan-state')].map((cell) => cell.innerText);")
    WebDriverWait(driver, 40).until(lambda d: all(not s.endswith(("queued", "running")) and "applied" in s
                                                  for s in states(d)[:2]))
    got = states(driver)
    check(re.fullmatch(r"line 3 a1b2c3d400000004: applied 198\.18\.0\.14/255\.254\.0\.0 -> 198\.18\.8\.4/255\.255\.0\.0,"
                       r" verified in \d+\.\d s", got[0]), f"plan row's outcome: {got!r}")
    check(got[2:4] == ["unchanged", "not-found"], f"plan rows not sent: {got[2:4]!r}")
    check(not got[4].startswith("change") and "applied" not in got[4], f"the refused row: {got[4]!r}")
    wait.until(lambda d: "198.18.8.5" in row_texts(d).get("a1b2c3d400000005", ""))
    WebDriverWait(driver, 10).until(lambda d: progress.text.startswith("Plan ended"))
    tally = "applied 2, unchanged 1, failed 1, not found 1 (refused 1)"
    check(progress.text == f"Plan ended: {tally}.", f"the plan's final tally: {progress.text!r}")
    result = driver.find_element(By.ID, "plan-summary").text
    check(result == f"Result: {tally}.", f"the plan's summary after it ran: {result!r}")
    check(mark_of(driver, REFUSER) is not None, "the plan's failed row is not marked in the list")
    driver.find_element(By.ID, "retry-failed").click()
    wait.until(lambda d: d.find_element(By.ID, "plan-summary").text.startswith("Dry run"))
    retry = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#plan-rows tbody tr")]
    # The device took the order before it refused it: a plan of that row, its dry run says how it stands.
    check(driver.find_element(By.ID, "plan-summary").text.startswith("Dry run: ") and len(retry) == 1
          and retry[0].startswith(f"2 {REFUSER} line 2 {REFUSER}: "), f"the retry's dry run: {retry!r}")
    driver.execute_script("window.scrollTo(0, 0)")
    print("serve_browser: a plan uploaded, its dry run shown row by row, confirmed and applied; its progress in"
          " the status area in view at the bottom; its final tally; the failed row retried as a dry run")


def check_bulk(driver, wait):
    chosen = [UIDS[6], UIDS[7]]
    for uid in chosen:
        click(driver, row(driver, uid).find_element(By.CSS_SELECTOR, ".select-box"))
    check(driver.find_element(By.ID, "bulk-count").text == "2 chosen:", "the choice is not counted")
    driver.find_element(By.ID, "bulk-from").send_keys("198.18.9.1/16")
    click(driver, driver.find_element(By.ID, "bulk-plan"))
    wait.until(lambda d: d.find_element(By.ID, "plan-summary").text == "Dry run: change 2, unchanged 0, not found 0.")
    lines = [r.text for r in driver.find_elements(By.CSS_SELECTOR, "#plan-rows tbody tr")]
    check(len(lines) == 2 and "-> 198.18.9.1/255.255.0.0" in lines[0] and "-> 198.18.9.2/255.255.0.0" in lines[1],
          f"the plan of addresses from A up: {lines!r}")
    # Applied from here as any plan (check_plan): the page sends exactly this text to /api/plan/apply.
    applied = driver.execute_script("return planText")
    check(applied == f"uid,ip,mask\n{chosen[0]},198.18.9.1,255.255.0.0\n{chosen[1]},198.18.9.2,255.255.0.0\n",
          f"the plan Apply would send: {applied!r}")
    check(driver.find_element(By.ID, "plan-apply").is_displayed(), "the plan of addresses from A up has no Apply")
    for uid in chosen:
        click(driver, row(driver, uid).find_element(By.CSS_SELECTOR, ".select-box"))
    check(not driver.find_element(By.ID, "bulk").is_displayed(), "the addresses' form stays with no device chosen")
    print("serve_browser: two devices chosen and given addresses from 198.18.9.1 up as a plan, its dry run shown to apply")


def check_no_answer_mark(driver, wait):
    # LAN 2 hears orders but never answers: the mark's advice names the interface, as devipctl's does.
    check(ask("silent"), "LAN 2's devices were not made silent")
    earlier = [job for job in job_rows(driver) if job["uid"] == REFUSER]
    open_form(driver, REFUSER, "198.18.0.203/15", "")
    wait.until(dialog_open)
    driver.find_element(By.ID, "confirm-send").click()
    # The jobs list is newest first: this job once there is one more of the device.
    WebDriverWait(driver, 40).until(lambda d: len([job for job in job_rows(d) if job["uid"] == REFUSER]) > len(earlier)
                                    and job_of(d, REFUSER)["state"] in ("failed", "done"))
    job = job_of(driver, REFUSER)
    check(job["state"] == "failed" and job["meaning"].startswith("no_answer:"), f"the unanswered job: {job!r}")
    wait.until(lambda d: mark_of(d, REFUSER) is not None and mark_of(d, REFUSER).text.startswith(job["outcome"]))
    advice = check_mark_advice(driver, mark_of(driver, REFUSER))
    general = [entry["advice"] for entry in WORDS["outcomes"] if entry["outcome"] == "no_answer"][0]
    interface = os.environ.get("LAB_PREFIX", "") + "p2"
    check(f"interface {interface}" in advice and advice != general,
          f"the mark's advice is not the job's own: {advice!r}")
    print(f"serve_browser: an unanswered change marks its row with its own advice ({advice!r})")


def check_stale(driver, wait):
    check(ask("stale"), "LAN 2's devices did not fall silent")
    WebDriverWait(driver, 10).until(
        lambda d: all("stale" in row(d, uid).get_attribute("class").split() for uid in (TWIN, REFUSER)))
    text = row_texts(driver)[TWIN]
    check(re.search(r"\d+ s ago, stale|just now, stale", text), f"the stale row: {text!r}")
    check("stale" not in row(driver, UIDS[0]).get_attribute("class").split(), "a live device is stale")
    grey = driver.execute_script(
        "return getComputedStyle(document.querySelector(`#devices tr[data-uid='${arguments[0]}'] td.uid`)).fontStyle",
        TWIN)
    check(grey == "italic", f"the stale row's UID is not set apart ({grey})")
    set_filter(driver, "stale")
    check(shown_rows(driver) == [TWIN, REFUSER], f"filter 'stale' shows {shown_rows(driver)!r}")
    set_filter(driver, "")
    open_form(driver, TWIN, "198.18.7.10/16", "")
    wait.until(dialog_open)
    question = driver.find_element(By.ID, "confirm-text").text
    check(re.search(r"\? Note: it was last heard (\d+ s ago|just now), and may be off or elsewhere\.$", question),
          f"the stale device's question: {question!r}")
    ActionChains(driver).send_keys(Keys.ESCAPE).perform()
    wait.until(lambda d: not dialog_open(d))
    click(driver, driver.find_element(By.ID, "close-change"))
    # --forget-ms 4000: both removed, and said so.
    WebDriverWait(driver, 15).until(lambda d: len(row_texts(d)) == DEVICE_COUNT - 2)
    forgotten = driver.find_element(By.ID, "forgotten")
    WebDriverWait(driver, 3).until(lambda d: forgotten.is_displayed())
    check(forgotten.text == "2 devices not heard for 4 s removed", f"the devices removed: {forgotten.text!r}")
    check(not driver.find_element(By.ID, "problems").is_displayed(), "the problems' line outlived its devices")
    # Heard again, they are listed again and the line goes.
    check(ask("back"), "LAN 2's devices did not announce again")
    WebDriverWait(driver, 10).until(lambda d: len(row_texts(d)) == DEVICE_COUNT)
    WebDriverWait(driver, 3).until(lambda d: not forgotten.is_displayed())
    print("serve_browser: silent devices stale as whole rows, the question says when last heard; removed in words,"
          " the words gone once they are heard again")


def check_widths(driver):
    for width in (1280, 360):
        no_sideways_scroll(driver, width)
    # The wide screenshot: the first screen, the problems above the list, the status area with the last plan.
    driver.set_window_size(1280, 900)
    driver.execute_script("window.scrollTo(0, 0)")
    time.sleep(0.3)
    driver.save_screenshot(os.path.join(ARTIFACTS, "page-1280.png"))
    sizes = no_sideways_scroll(driver, 420)
    no_sideways_scroll(driver, 360)
    # The narrow one: the refused device's mark, the status area above it.
    driver.execute_script("document.querySelector('#devices tr.mark').scrollIntoView({block: 'center'})")
    time.sleep(0.3)
    driver.save_screenshot(os.path.join(ARTIFACTS, "page-360.png"))
    driver.set_window_size(1280, 900)
    print(f"serve_browser: no sideways scroll at 360, 420 and 1280 px ({sizes}); screenshots in {ARTIFACTS}")


def check_disconnected(driver):
    heard = row(driver, UIDS[10]).find_element(By.CSS_SELECTOR, ".heard").text
    check(ask("stop"), "devipctl serve did not end when asked")
    stopped = time.monotonic()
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


def check_restarts(driver):
    status = driver.find_element(By.ID, "connection")
    check(ask("again"), "devipctl serve did not start again")
    WebDriverWait(driver, 10).until(lambda d: "disconnected" not in d.execute_script("return document.body.className"))
    check(status.text.startswith("listening on"), f"with its token file, serve again: {status.text!r}")
    check(ask("fresh"), "devipctl serve did not start with a new token")
    WebDriverWait(driver, 10).until(lambda d: "restarted" in status.text)
    check(status.text == "disconnected: serve restarted: open the address it printed", f"after a new token: {status.text!r}")
    print("serve_browser: serve started again with its --token-file: the page carries on; with a new token it says so")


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
        # The seconds each check takes, printed at the end: where the lab's time goes.
        took = []
        for run in (lambda: check_problems_first(driver), lambda: check_list(driver),
                    lambda: check_refusals(driver), lambda: check_keyboard_change(driver, wait),
                    lambda: check_two_at_once(driver, wait), lambda: check_failed_mark(driver, wait),
                    lambda: check_filter_and_sort(driver), lambda: check_plan(driver, wait, profile),
                    lambda: check_bulk(driver, wait), lambda: check_widths(driver),
                    lambda: check_no_answer_mark(driver, wait), lambda: check_stale(driver, wait), lambda: check_disconnected(driver),
                    lambda: check_restarts(driver)):
            start = time.monotonic()
            run()
            took.append(f"{time.monotonic() - start:.1f}")
        print(f"serve_browser: seconds per check: {' '.join(took)}")
    finally:
        driver.quit()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
