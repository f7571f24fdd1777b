"""Creates and removes a throwaway 389 Directory Server instance for the
tests, through the lib389 library that dscreate uses. Debian's build of it
starts and stops instances with systemctl; here the test starts ns-slapd
itself, so the library is told that there is no systemd. The instance
listens on 127.0.0.1 only and keeps its MemberOf plug-in on.

  ds389_instance.py create NAME PORT ROOT_PASSWORD SUFFIX
  ds389_instance.py remove NAME
"""
import logging
import os
import sys
import tempfile

from lib389 import DirSrv
from lib389.instance.remove import remove_ds_instance
from lib389.instance.setup import SetupDs

DirSrv.with_systemd = lambda self: False

INF = """[general]
config_version = 2
full_machine_name = localhost
start = False
strict_host_checking = False
selinux = False
systemd = False

[slapd]
instance_name = {name}
port = {port}
secure_port = 0
self_sign_cert = False
root_dn = cn=Directory Manager
root_password = {password}

[backend-userroot]
suffix = {suffix}
sample_entries = no
create_suffix_entry = yes
"""


def configure(name):
    """Loopback only, and the MemberOf plug-in on (the server is stopped)."""
    path = "/etc/dirsrv/slapd-%s/dse.ldif" % name
    with open(path, encoding="utf-8") as f:
        entries = f.read().split("\n\n")
    for i, entry in enumerate(entries):
        first = entry.split("\n", 1)[0].lower()
        if first == "dn: cn=config":
            entries[i] = entry + "\nnsslapd-listenhost: 127.0.0.1"
        elif first == "dn: cn=memberof plugin,cn=plugins,cn=config":
            entries[i] = entry.replace("nsslapd-pluginEnabled: off", "nsslapd-pluginEnabled: on")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n\n".join(entries))


def main():
    logging.basicConfig(level=logging.WARNING)
    log = logging.getLogger("ds389")
    if sys.argv[1] == "create":
        name, port, password, suffix = sys.argv[2:6]
        with tempfile.NamedTemporaryFile("w", suffix=".inf", delete=False) as inf:
            inf.write(INF.format(name=name, port=port, password=password, suffix=suffix))
        try:
            SetupDs(False, False, log).create_from_inf(inf.name)
        finally:
            os.unlink(inf.name)
        configure(name)
    elif sys.argv[1] == "remove":
        instance = DirSrv(False)
        instance.local_simple_allocate(sys.argv[2])
        instance.setup_ldapi()
        remove_ds_instance(instance)
        # The installer's own start left its pid file behind.
        pid_file = "/run/dirsrv/slapd-%s.pid" % sys.argv[2]
        if os.path.exists(pid_file):
            os.unlink(pid_file)


if __name__ == "__main__":
    main()
