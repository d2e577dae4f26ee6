#!/usr/bin/python3
"""Reference of the SMTP sending benchmark: Python's smtplib sends one
prebuilt message N times, one connection each, and prints the seconds. With a
CA file, user and password it starts TLS and logs in on each connection."""
import smtplib
import ssl
import sys
import time


def main():
    n, path, host, port, sender, rcpt = sys.argv[1:7]
    login = sys.argv[7:10]
    data = open(path, "rb").read()
    context = ssl.create_default_context(cafile=login[0]) if login else None
    start = time.perf_counter()
    for _ in range(int(n)):
        s = smtplib.SMTP(host, int(port))
        if login:
            s.starttls(context=context)
            s.login(login[1], login[2])
        s.sendmail(sender, [rcpt], data)
        s.quit()
    print("%.6f" % (time.perf_counter() - start))


if __name__ == "__main__":
    main()
