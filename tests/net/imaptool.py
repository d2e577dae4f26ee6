#!/usr/bin/python3
"""What the mailbox tests ask dovecot directly, with Python's imaplib:
    imaptool.py map USER PASS FOLDER        -> JSON {uid: message-id}
    imaptool.py expunge USER PASS FOLDER UID
    imaptool.py count USER PASS FOLDER      -> number of messages
    imaptool.py fill DIR COUNT              -> COUNT small messages in the Maildir folder DIR
"""
import imaplib
import json
import os
import sys


def login(user, pw):
    m = imaplib.IMAP4("127.0.0.1", 1143)
    m.login(user, pw)
    return m


def main():
    cmd = sys.argv[1]
    if cmd == "fill":
        d, count = sys.argv[2], int(sys.argv[3])
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        for i in range(count):
            with open(os.path.join(d, "new", "f%06d" % i), "wb") as f:
                f.write(b"From: a@example.com\r\nSubject: %d\r\nMessage-ID: <f%d@orvel.test>\r\n\r\nx\r\n" % (i, i))
        return
    user, pw, folder = sys.argv[2], sys.argv[3], sys.argv[4]
    m = login(user, pw)
    typ, _ = m.select('"%s"' % folder)
    assert typ == "OK", folder
    if cmd == "map":
        out = {}
        typ, data = m.uid("FETCH", "1:*", "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")
        for item in data:
            if isinstance(item, tuple):
                head = item[0].decode()
                uid = head.split("UID ")[1].split(" ")[0]
                mid = item[1].decode().split(":", 1)[1].strip().strip("<>")
                out[uid] = mid
        print(json.dumps(out))
    elif cmd == "expunge":
        m.uid("STORE", sys.argv[5], "+FLAGS.SILENT", "(\\Deleted)")
        m.expunge()
    elif cmd == "count":
        typ, data = m.search(None, "ALL")
        print(len(data[0].split()))
    m.logout()


if __name__ == "__main__":
    main()
