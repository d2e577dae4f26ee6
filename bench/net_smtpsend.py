#!/usr/bin/python3
"""Reference of the SMTP sending benchmark: Python's smtplib sends one
prebuilt message N times, one connection each, and prints the seconds."""
import smtplib
import sys
import time


def main():
    n, path, host, port, sender, rcpt = sys.argv[1:7]
    data = open(path, "rb").read()
    start = time.perf_counter()
    for _ in range(int(n)):
        s = smtplib.SMTP(host, int(port))
        s.sendmail(sender, [rcpt], data)
        s.quit()
    print("%.6f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
