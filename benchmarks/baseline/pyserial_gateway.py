#!/usr/bin/python3
"""The gateway's job in a short script, as a baseline for the service's benchmark.

Every interval it sends the trigger byte, reads the answer up to the end-of-data byte,
splits it at the delimiter and posts the form (user, feed, feedpassword, then name=value per
variable) to the backend, one connection per post. It reads the device byte-wise up to the end
byte, as a script would; the gateway's rule of the end byte starting a read is not mimicked.

Prints one line per cycle ("POSTED <status> <values>", "NO ANSWER", "MISMATCH <n> values",
"NOT POSTED <reason>") and "DONE posted=<n> not_posted=<n>" at the end. Exit status 0 when
every cycle was posted, 1 otherwise, 2 for a bad command line or a device that cannot be
opened.

Needs the Debian packages python3-serial and python3-requests.
"""

import argparse
import http.client
import signal
import sys
import time
import urllib.parse

import requests
import serial

# The gateway speaks HTTP/1.0; so does the baseline, so that both servers' work is alike.
http.client.HTTPConnection._http_vsn = 10
http.client.HTTPConnection._http_vsn_str = "HTTP/1.0"


def byte_code(text):
    value = int(text)
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError("needs a byte value from 0 to 255")
    return value


def encode(text):
    # The gateway's form encoding: letters, digits and *-._ stand for themselves, a blank
    # becomes +, every other UTF-8 byte %XX.
    return urllib.parse.quote_plus(text, safe="*").replace("~", "%7E")


def form_body(fields):
    return "&".join(encode(name) + "=" + encode(value) for name, value in fields)


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--device", required=True, help="serial device, e.g. /dev/ttyUSB0")
    p.add_argument("--baud", type=int, default=9600, help="line speed (default 9600)")
    p.add_argument("--trigger", type=byte_code, default=33, help="trigger byte (default 33)")
    p.add_argument("--end", type=byte_code, default=13, help="end-of-data byte (default 13)")
    p.add_argument("--delimiter", default=",", help='text between values (default ",")')
    p.add_argument("--names", nargs="+", required=True, help="the variables' names, in order")
    p.add_argument("--url", required=True, help="backend URL, e.g. http://127.0.0.1:8080/backend")
    p.add_argument("--user", default="", help="member sign-in")
    p.add_argument("--feed", default="", help="feed path")
    p.add_argument("--feed-password", default="", help="feed password")
    p.add_argument("--interval", type=float, default=60.0, help="seconds between cycles (default 60)")
    p.add_argument("--timeout", type=float, default=5.0,
                   help="seconds to wait for the answer, and for the post (default 5)")
    p.add_argument("--count", type=int, default=0, help="cycles to run; 0 runs until stopped")
    return p.parse_args(argv)


def one_cycle(port, args, session):
    port.write(bytes([args.trigger]))
    answer = port.read_until(bytes([args.end]), 65536)
    if not answer.endswith(bytes([args.end])):
        return False, "NO ANSWER"
    text = answer[:-1].decode("latin-1")
    values = text.split(args.delimiter) if args.delimiter and text else ([text] if text else [])
    if len(values) != len(args.names):
        return False, "MISMATCH %d values" % len(values)
    fields = [("user", args.user), ("feed", args.feed), ("feedpassword", args.feed_password)]
    fields += list(zip(args.names, values))
    try:
        reply = session.post(
            args.url,
            data=form_body(fields),
            headers={"Content-Type": "application/x-www-form-urlencoded", "Connection": "close"},
            timeout=args.timeout,
        )
    except requests.RequestException as e:
        return False, "NOT POSTED %s" % e
    if not 200 <= reply.status_code < 300:
        return False, "NOT POSTED %d %s" % (reply.status_code, reply.reason)
    return True, "POSTED %d %s" % (reply.status_code, text)


def stop(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    args = parse_args(argv)
    # SIGTERM ends the run as Ctrl+C does, with the DONE line.
    signal.signal(signal.SIGTERM, stop)
    try:
        port = serial.Serial(args.device, args.baud, timeout=args.timeout)
    except (serial.SerialException, ValueError) as e:
        print("cannot open %s: %s" % (args.device, e), file=sys.stderr)
        return 2
    posted = not_posted = 0
    start = time.monotonic()
    cycle = 0
    with port, requests.Session() as session:
        try:
            while args.count == 0 or cycle < args.count:
                # A fixed rate, as the gateway's minute tick: a slow cycle does not push the
                # next one back.
                delay = start + cycle * args.interval - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                ok, line = one_cycle(port, args, session)
                posted += ok
                not_posted += not ok
                print(line, flush=True)
                cycle += 1
        except KeyboardInterrupt:
            pass
    print("DONE posted=%d not_posted=%d" % (posted, not_posted), flush=True)
    return 0 if not_posted == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
