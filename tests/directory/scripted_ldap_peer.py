#!/usr/bin/python3
"""A scripted LDAP peer on 127.0.0.1 for what a real slapd cannot be made to do:
messages with another message ID, search-result references, a connection
dropped in the middle of a search, servers that page for ever ("repeating-cookie",
"same-page") or stream entries without end ("endless"), a server that never answers (scenario
"mute" answers nothing at all, not even a TLS handshake), a server whose TCP
connect never completes (scenario "never-connects").

Usage: scripted_ldap_peer.py SCENARIO LOG-FILE EXPECTED-NAME EXPECTED-PASSWORD
Prints "PORT <n>" once listening. Every request it receives is appended to
LOG-FILE as one JSON object per line. A bind succeeds only with the expected
name and password (compared as UTF-8 octets). It never reads paging controls:
it answers every search at once, as a server without paging does. It exits
after 120 seconds without a connection.
"""
import json
import socket
import sys
import time


def encode_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, content):
    return bytes([tag]) + encode_length(len(content)) + content


def integer(tag, value):
    length = max(1, (value.bit_length() + 8) // 8)
    return tlv(tag, value.to_bytes(length, "big", signed=True))


def octets(value, tag=0x04):
    return tlv(tag, value.encode("utf-8") if isinstance(value, str) else value)


def message(message_id, operation):
    return tlv(0x30, integer(0x02, message_id) + operation)


def result(tag, code, diagnostic=""):
    return tlv(tag, integer(0x0A, code) + octets("") + octets(diagnostic))


def entry(dn, attributes):
    parts = b"".join(
        tlv(0x30, octets(name) + tlv(0x31, b"".join(octets(v) for v in values)))
        for name, values in attributes)
    return tlv(0x64, octets(dn) + tlv(0x30, parts))


def paged_done(message_id, cookie):
    """A successful search result with a paged-results control holding cookie."""
    value = tlv(0x30, integer(0x02, 0) + octets(cookie))
    control = tlv(0x30, octets("1.2.840.113556.1.4.319") + octets(value))
    return tlv(0x30, integer(0x02, message_id) + result(0x65, 0) + tlv(0xA0, control))


def reference(*uris):
    return tlv(0x73, b"".join(octets(u) for u in uris))


def parse(data):
    """Top-level TLVs of data: list of (tag, content)."""
    items, i = [], 0
    while i < len(data):
        tag = data[i]
        length, i = data[i + 1], i + 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[i:i + count], "big")
            i += count
        items.append((tag, data[i:i + length]))
        i += length
    return items


def read_message(sock, buffer):
    """One complete LDAPMessage from the socket, or None when it closed."""
    while True:
        if len(buffer) >= 2:
            length, header = buffer[1], 2
            if length & 0x80:
                count = length & 0x7F
                if len(buffer) >= 2 + count:
                    length, header = int.from_bytes(buffer[2:2 + count], "big"), 2 + count
                else:
                    length = None
            if length is not None and len(buffer) >= header + length:
                whole = bytes(buffer[:header + length])
                del buffer[:header + length]
                return whole
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buffer.extend(chunk)


def decode_filter(tag, content):
    if tag == 0xA0:
        return {"and": [decode_filter(t, c) for t, c in parse(content)]}
    if tag == 0xA3:
        (_, attr), (_, value) = parse(content)
        return {"eq": [attr.decode("utf-8"), value.decode("utf-8")]}
    return {"tag": tag, "raw": content.hex()}


def decode_controls(content):
    controls = []
    for _, control in parse(content):
        fields = parse(control)
        record = {"oid": fields[0][1].decode(), "critical": False}
        for tag, value in fields[1:]:
            if tag == 0x01:
                record["critical"] = value != b"\x00"
            elif tag == 0x04:
                inner = parse(parse(value)[0][1])
                record["size"] = int.from_bytes(inner[0][1], "big", signed=True)
                record["cookie"] = inner[1][1].hex()
        controls.append(record)
    return controls


ENTRIES = [
    ("CN=Case One,DC=peer,DC=test", [
        ("SAMACCOUNTNAME", ["case1", "second-login"]),
        ("DisplayName", ["Case One", "Other Name"]),
        ("OTHERTELEPHONE", ["111", "222"]),
        ("TelephoneNumber", ["100", "101"]),
        ("otherTelephone", ["333"]),
        ("USERACCOUNTCONTROL", ["514"]),
        ("Department", ['A "quoted" one']),
        ("objectGUID", [b"\x00\x01\xfe"]),
        ("mail", []),
        ("WWWHOMEPAGE", ["01.01.1970"]),
    ]),
    ("CN=Case Two,DC=peer,DC=test", [
        ("sAMAccountName", ["case2"]),
        ("displayName", ["Иван Второй"]),
        ("userAccountControl", ["512"]),
    ]),
]


AD_CAPABILITY = "1.2.840.113556.1.4.800"
RANGED_GROUP = "CN=Big,DC=peer,DC=test"
RANGED_PEOPLE = ["CN=R%d,DC=peer,DC=test" % i for i in range(5)]


def ranged_answer(message_id, base, attributes, scenario="ranged"):
    """Active Directory's ranged retrieval: the group's member values come
    two at a time ("member;range=0-1", then "member;range=2-3", the last
    range ending in "*"); its members are people. A broken server
    ("ranged-repeat") sends the first range again and again; a hostile one
    ("ranged-endless") sends new ranges without end."""
    if base == RANGED_GROUP:
        low = 0
        if attributes[0].lower().startswith("member;range="):
            low = int(attributes[0].split("=")[1].split("-")[0])
        if scenario == "ranged-repeat":
            low = 0
        if scenario in ("ranged-repeat", "ranged-endless"):
            values = ["CN=E%d,DC=peer,DC=test" % n for n in range(low, low + 2)]
            return (message(message_id, entry(base, [("member;range=%d-%d" % (low, low + 1), values)]))
                    + message(message_id, result(0x65, 0)))
        values = RANGED_PEOPLE[low:low + 2]
        high = "*" if low + 2 >= len(RANGED_PEOPLE) else str(low + 1)
        return (message(message_id, entry(base, [("member;range=%d-%s" % (low, high), values)]))
                + message(message_id, result(0x65, 0)))
    if base in RANGED_PEOPLE:
        n = RANGED_PEOPLE.index(base)
        return (message(message_id, entry(base, [("objectClass", ["top", "person", "user"]),
                                                 ("sAMAccountName", ["r%d" % n]),
                                                 ("displayName", ["R %d" % n])]))
                + message(message_id, result(0x65, 0)))
    return message(message_id, result(0x65, 32, "no such object"))


def serve(conn, scenario, log, expected_name, expected_password, state):
    if scenario == "mute":  # reads whatever comes (a TLS handshake too), answers nothing
        while conn.recv(65536):
            pass
        return
    buffer = bytearray()
    while True:
        raw = read_message(conn, buffer)
        if raw is None:
            return
        (_, body), = parse(raw)
        fields = parse(body)
        message_id = int.from_bytes(fields[0][1], "big")
        op_tag, op = fields[1]
        controls = decode_controls(fields[2][1]) if len(fields) > 2 and fields[2][0] == 0xA0 else []
        if op_tag == 0x60:  # bind
            version, name, auth = parse(op)
            log({"op": "bind", "id": message_id, "version": int.from_bytes(version[1], "big"),
                 "name": name[1].decode("utf-8"), "auth_tag": auth[0]})
            if scenario == "silent-bind":
                continue
            ok = (name[1] == expected_name.encode("utf-8") and auth[0] == 0x80
                  and auth[1] == expected_password.encode("utf-8"))
            if scenario == "bind-refused" or not ok:
                conn.sendall(message(message_id, result(0x61, 49,
                    "80090308: LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data 52e")))
            else:
                conn.sendall(message(message_id, result(0x61, 0)))
        elif op_tag == 0x63:  # search
            f = parse(op)
            log({"op": "search", "id": message_id, "base": f[0][1].decode("utf-8"),
                 "scope": f[1][1][0], "deref": f[2][1][0],
                 "sizeLimit": int.from_bytes(f[3][1], "big"), "timeLimit": int.from_bytes(f[4][1], "big"),
                 "typesOnly": f[5][1] != b"\x00", "filter": decode_filter(*f[6]),
                 "attributes": [a.decode("utf-8") for _, a in parse(f[7][1])], "controls": controls})
            if scenario == "silent-search":
                continue
            if f[0][1] == b"" and f[1][1][0] == 0:  # the rootDSE: the peer stands for Active Directory
                conn.sendall(message(message_id, entry("", [("supportedCapabilities", [AD_CAPABILITY]),
                                                            ("objectClass", ["top"])]))
                             + message(message_id, result(0x65, 0)))
                continue
            state["searches"] = state.get("searches", 0) + 1
            first = message(message_id, entry(*ENTRIES[0]))
            second = message(message_id, entry(*ENTRIES[1]))
            done = message(message_id, result(0x65, 0))
            if scenario == "other-id":
                conn.sendall(message(message_id + 7, entry("CN=Foreign,DC=peer,DC=test",
                                                           [("sAMAccountName", ["foreign"])]))
                             + first
                             + message(message_id + 8, result(0x65, 0))
                             + second + done)
            elif scenario == "references":
                conn.sendall(first
                             + message(message_id, reference("ldap://dc2.peer.test/DC=other,DC=peer,DC=test"))
                             + second
                             + message(message_id, reference("ldap://dc3.peer.test/DC=a,DC=peer,DC=test",
                                                             "ldap://dc4.peer.test/DC=a,DC=peer,DC=test"))
                             + message(message_id, reference("ldap://peer.test/DC=DomainDnsZones,DC=peer,DC=test"))
                             + done)
            elif scenario == "drop":
                conn.sendall(first)
                time.sleep(0.2)
                conn.shutdown(socket.SHUT_RDWR)
                conn.close()
                return
            elif scenario == "stall":
                conn.sendall(first)
            elif scenario == "result-error":
                conn.sendall(first + message(message_id, result(0x65, 4, "Size limit exceeded")))
            elif scenario == "empty":
                conn.sendall(done)
            elif scenario in ("ranged", "ranged-repeat", "ranged-endless"):
                conn.sendall(ranged_answer(message_id, f[0][1].decode("utf-8"),
                                           [a.decode("utf-8") for _, a in parse(f[7][1])], scenario))
            elif scenario == "repeating-cookie":
                conn.sendall(first + second + paged_done(message_id, b"same-cookie"))
            elif scenario == "same-page":
                cookie = b"cookie-%d" % state["searches"]
                conn.sendall(first + second + paged_done(message_id, cookie))
            elif scenario == "endless":
                n = 0
                while True:
                    n += 1
                    conn.sendall(b"".join(
                        message(message_id, entry("CN=Person %d,DC=peer,DC=test" % (n * 100 + i),
                                                  [("sAMAccountName", ["p%d" % (n * 100 + i)])]))
                        for i in range(100)))
            else:
                conn.sendall(first + second + done)
        elif op_tag == 0x42:  # unbind
            log({"op": "unbind", "id": message_id})
            return
        else:
            log({"op": "other", "id": message_id, "tag": op_tag})


def never_connects(server):
    """Fills the listening socket's accept queue and never accepts: the
    kernel then drops every further connection request, as a firewall that
    drops packets would, and a client's TCP connect waits."""
    server.listen(0)
    fillers = []
    for _ in range(2):
        filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        filler.setblocking(False)
        try:
            filler.connect(server.getsockname())
        except BlockingIOError:
            pass
        fillers.append(filler)
    time.sleep(0.2)
    print("PORT", server.getsockname()[1], flush=True)
    time.sleep(120)


def main():
    scenario, log_path, expected_name, expected_password = sys.argv[1:5]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    if scenario == "never-connects":
        never_connects(server)
        return
    server.listen(4)
    server.settimeout(120)
    print("PORT", server.getsockname()[1], flush=True)

    def log(record):
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")

    state = {}
    while True:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            return
        with conn:
            try:
                serve(conn, scenario, log, expected_name, expected_password, state)
            except OSError:
                pass
            # A silent peer keeps the connection open until the client gives up.
            if scenario in ("silent-bind", "silent-search", "stall"):
                try:
                    while conn.recv(65536):
                        pass
                except OSError:
                    pass


if __name__ == "__main__":
    main()
