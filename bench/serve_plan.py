#!/usr/bin/python3
"""A plan applied through serve's API, run in the lab's PC namespace by
bench/serve_plan.sh: POST /api/plan/apply with the CSV, then /api/jobs
polled every 20 ms until every job of the plan is done (at most 120 s).
Prints one JSON line: the time from the post to the last job's end and the
jobs' statuses."""

import argparse
import http.client
import json
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--url", required=True)
parser.add_argument("--plan", required=True)
args = parser.parse_args()
parts = urllib.parse.urlsplit(args.url)
token = urllib.parse.parse_qs(parts.query)["token"][0]
headers = {"X-Devip-Token": token, "Host": f"127.0.0.1:{parts.port}"}
conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)

with open(args.plan, "rb") as plan:
    body = plan.read()
start = time.monotonic()
conn.request("POST", "/api/plan/apply", body=body, headers={**headers, "Content-Type": "text/csv"})
response = conn.getresponse()
answer = json.loads(response.read())
if response.status != 202:
    print(json.dumps({"kind": "serve_plan", "status": response.status, "answer": answer}))
    raise SystemExit(1)
wanted = {job["job"] for job in answer["jobs"]}
statuses = {}
deadline = start + 120
while time.monotonic() < deadline:
    conn.request("GET", "/api/jobs", headers=headers)
    jobs = json.loads(conn.getresponse().read())["jobs"]
    statuses = {job["job"]: job["status"] for job in jobs if job["job"] in wanted and job["state"] in ("done", "failed")}
    if len(statuses) == len(wanted):
        break
    time.sleep(0.02)
elapsed_ms = round((time.monotonic() - start) * 1000)
print(json.dumps({"kind": "serve_plan", "jobs": len(wanted), "done": len(statuses), "elapsed_ms": elapsed_ms,
                  "statuses": sorted(set(statuses.values()))}))
