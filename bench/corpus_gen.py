#!/usr/bin/env python3
"""Writes a deterministic benchmark corpus of realistic syslog lines.

    corpus_gen.py SEED COUNT [--tagged] [--family NAME] > corpus.txt

Every source family the classifier knows is represented, with fields that
vary from line to line (addresses, ports, users, ids, times), in RFC 5424 and
RFC 3164 framing, from about 80 bytes to 4 KiB. The same seed and count give
the same bytes on every machine. --tagged prefixes each line with its family
and a tab (the micro benchmark groups lines by family that way); --family
keeps one family only.
"""

import argparse
import random
import sys

MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
USERS = ["root", "alice", "bob", "jdoe", "svc_backup", "deploy", "admin", "mallory", "carol",
         "www-data", "oracle", "postgres"]
HOSTS = ["web01", "web02", "db01", "mx1", "ns1", "proxy1", "dhcp1", "fw01", "app-07", "bastion"]
DOMAINS = ["www.example.com", "mail.example.org", "cdn.example.net", "api.example.com",
           "login.example.org", "updates.example.net", "broken.example.net", "intranet.corp"]
WORDS = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india",
         "juliet", "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo"]


class Gen:
    def __init__(self, seed):
        self.r = random.Random(seed)

    # ---- field helpers
    def pick(self, seq):
        return seq[self.r.randrange(len(seq))]

    def n(self, lo, hi):
        return self.r.randint(lo, hi)

    def ip_private(self):
        return f"10.{self.n(0, 40)}.{self.n(0, 255)}.{self.n(1, 254)}"

    def ip_public(self):
        nets = ["203.0.113", "198.51.100", "192.0.2", "93.184.216", "185.199.108"]
        return f"{self.pick(nets)}.{self.n(1, 254)}"

    def ip6(self):
        return f"2001:db8:{self.n(0, 0xffff):x}::{self.n(1, 0xffff):x}"

    def mac(self):
        return ":".join(f"{self.n(0, 255):02x}" for _ in range(6))

    def hexs(self, k):
        return "".join(self.pick("0123456789abcdef") for _ in range(k))

    def HEX(self, k):
        return self.hexs(k).upper()

    def words(self, k):
        return " ".join(self.pick(WORDS) for _ in range(k))

    def ymdhms(self):
        return (2024, self.n(1, 12), self.n(1, 28), self.n(0, 23), self.n(0, 59), self.n(0, 59))

    # ---- framing
    def frame(self, pri, host, app, pid, body):
        """RFC 3164 or RFC 5424 header in front of body, chosen at random."""
        y, mo, d, h, mi, s = self.ymdhms()
        if self.r.random() < 0.4:
            frac = f".{self.n(0, 999999):06d}" if self.r.random() < 0.7 else ""
            zone = "Z" if self.r.random() < 0.6 else "+02:00"
            procid = str(pid) if pid else "-"
            msgid = self.pick(["-", "-", "ID47", "AUTH"])
            sd = "-" if self.r.random() < 0.8 else f'[meta sequenceId="{self.n(1, 99999)}"]'
            return (f"<{pri}>1 {y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}{frac}{zone} "
                    f"{host} {app or '-'} {procid} {msgid} {sd} {body}")
        stamp = f"<{pri}>{MONTHS[mo - 1]} {d:2d} {h:02d}:{mi:02d}:{s:02d} {host}"
        if not app:  # senders such as PAN-OS put no program tag in front of the body
            return f"{stamp} {body}"
        tag = f"{app}[{pid}]" if pid else app
        return f"{stamp} {tag}: {body}"

    # ---- families
    def sshd(self):
        u, ip, port = self.pick(USERS), self.ip_public(), self.n(1024, 65535)
        body = self.pick([
            f"Failed password for {u} from {ip} port {port} ssh2",
            f"Failed password for invalid user {u}{self.n(1, 99)} from {ip} port {port} ssh2",
            f"Accepted publickey for {u} from {self.ip_private()} port {port} ssh2: "
            f"ED25519 SHA256:{self.hexs(43)}",
            f"Accepted password for {u} from {self.ip_private()} port {port} ssh2",
            f"Invalid user {u} from {ip} port {port}",
        ])
        return self.frame(self.pick([38, 86, 34]), self.pick(HOSTS), "sshd", self.n(300, 65000),
                          body)

    def sudo(self):
        u = self.pick(USERS)
        cmd = self.pick(["/bin/ls -la /var/www", "/usr/bin/systemctl restart nginx",
                         "/usr/bin/apt-get update", f"/bin/cat /etc/{self.pick(WORDS)}.conf",
                         "/usr/bin/journalctl -u sshd --since today"])
        body = self.pick([
            f"{u} : TTY=pts/{self.n(0, 9)} ; PWD=/home/{u} ; USER=root ; COMMAND={cmd}",
            f"{u} : 3 incorrect password attempts ; TTY=pts/{self.n(0, 9)} ; PWD=/home/{u} ; "
            f"USER=root ; COMMAND={cmd}",
            f"pam_unix(sudo:session): session opened for user root(uid=0) by {u}(uid={self.n(1000, 1999)})",
        ])
        return self.frame(85, self.pick(HOSTS), "sudo", 0, body)

    def auditd(self):
        ts = f"{self.n(1700000000, 1710000000)}.{self.n(0, 999):03d}:{self.n(1, 999999)}"
        pid = self.n(100, 60000)
        exe = self.pick(["/usr/bin/bash", "/usr/bin/curl", "/usr/sbin/sshd", "/usr/bin/python3"])
        body = self.pick([
            f"type=SYSCALL msg=audit({ts}): arch=c000003e syscall=59 success=yes exit=0 a0={self.hexs(12)} "
            f"a1={self.hexs(12)} a2={self.hexs(12)} a3=0 items=2 ppid={self.n(1, 9999)} pid={pid} "
            f"auid={self.n(1000, 1999)} uid=0 gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 "
            f"tty=pts{self.n(0, 5)} ses={self.n(1, 300)} comm=\"{exe.rsplit('/', 1)[1]}\" exe=\"{exe}\" "
            f"key=\"exec\"",
            f"type=USER_LOGIN msg=audit({ts}): pid={pid} uid=0 auid={self.n(1000, 1999)} ses={self.n(1, 300)} "
            f"msg='op=login acct=\"{self.pick(USERS)}\" exe=\"/usr/sbin/sshd\" hostname=? "
            f"addr={self.ip_public()} terminal=sshd res={self.pick(['success', 'failed'])}'",
        ])
        return self.frame(self.pick([5, 13, 29]), self.pick(HOSTS), "audit", 0, body)

    def win_xml(self):
        eid = self.pick([4624, 4625, 4688, 4634, 4672])
        y, mo, d, h, mi, s = self.ymdhms()
        u, dom = self.pick(USERS), self.pick(["CORP", "LAB", "WORKGROUP"])
        comp = f"{self.pick(['DC01', 'DC02', 'WS0142', 'SRV-DB01'])}.corp.example.com"
        data = [("SubjectUserSid", "S-1-5-18"), ("SubjectUserName", comp.split('.')[0] + "$"),
                ("SubjectDomainName", dom), ("SubjectLogonId", f"0x{self.hexs(4)}"),
                ("TargetUserSid", f"S-1-5-21-{self.n(10**9, 4 * 10**9)}-{self.n(1000, 9999)}"),
                ("TargetUserName", u), ("TargetDomainName", dom),
                ("TargetLogonId", f"0x{self.hexs(7)}"), ("LogonType", str(self.pick([2, 3, 10]))),
                ("LogonProcessName", "NtLmSsp "), ("AuthenticationPackageName", "NTLM"),
                ("WorkstationName", self.pick(["JUMP02", "WS0142", "-"])),
                ("LogonGuid", "{00000000-0000-0000-0000-000000000000}"),
                ("ProcessId", f"0x{self.hexs(3)}"),
                ("ProcessName", "C:\\Windows\\System32\\lsass.exe"),
                ("IpAddress", self.ip_public()), ("IpPort", str(self.n(1024, 65535)))]
        if eid == 4688:
            data.append(("NewProcessName", "C:\\Windows\\System32\\" +
                         self.pick(["cmd.exe", "powershell.exe", "whoami.exe"])))
            data.append(("CommandLine", self.pick(["whoami /all", "net user /domain",
                                                   "powershell -enc " + self.HEX(60)])))
        ed = "".join(f'<Data Name="{k}">{v}</Data>' for k, v in data)
        body = ('<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>'
                '<Provider Name="Microsoft-Windows-Security-Auditing" '
                'Guid="{54849625-5478-4994-a5ba-3e3b0328c30d}"/>'
                f"<EventID>{eid}</EventID><Version>2</Version><Level>0</Level><Task>12544</Task>"
                "<Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
                f'<TimeCreated SystemTime="{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}.'
                f'{self.n(0, 9999999):07d}Z"/><EventRecordID>{self.n(1, 10**7)}</EventRecordID>'
                f'<Correlation/><Execution ProcessID="{self.n(500, 900)}" ThreadID="{self.n(500, 9000)}"/>'
                f"<Channel>Security</Channel><Computer>{comp}</Computer><Security/></System>"
                f"<EventData>{ed}</EventData></Event>")
        return self.frame(self.pick([13, 14, 110]), comp.split('.')[0].lower(), "MSWinEventLog",
                          0, body)

    def win_json(self):
        eid = self.pick([4624, 4625, 4688, 4672])
        y, mo, d, h, mi, s = self.ymdhms()
        body = (f'{{"@timestamp":"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}.{self.n(0, 999):03d}Z",'
                '"event.provider":"Security","event.kind":"event","event.module":"security",'
                '"winlog.provider_name":"Microsoft-Windows-Security-Auditing","winlog.channel":"Security",'
                f'"winlog.event_id":{eid},"winlog.computer_name":"DC0{self.n(1, 4)}.corp.example.com",'
                f'"winlog.logon.type":"{self.pick(["Network", "RemoteInteractive", "Interactive"])}",'
                f'"winlog.event_data.WorkstationName":"{self.pick(["JUMP02", "WS0142"])}",'
                f'"winlog.event_data.Status":"0xc000006d","host.name":"dc0{self.n(1, 4)}",'
                f'"user.name":"{self.pick(USERS)}","user.domain":"CORP","source.ip":"{self.ip_public()}",'
                f'"source.port":{self.n(0, 65535)},"message":"An account failed to log on."}}')
        return self.frame(14, f"dc0{self.n(1, 4)}", "winlogbeat", self.n(100, 9000), body)

    def sysmon(self):
        eid = self.pick([1, 3, 1])
        y, mo, d, h, mi, s = self.ymdhms()
        u = self.pick(USERS)
        img = self.pick(["C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                         "C:\\Windows\\System32\\cmd.exe", "C:\\Program Files\\Mozilla Firefox\\firefox.exe"])
        guid = f"{{{self.hexs(8)}-{self.hexs(4)}-{self.hexs(4)}-{self.hexs(4)}-{self.hexs(12)}}}"
        if eid == 1:
            # Long encoded command lines are what push real Sysmon records towards 4 KiB.
            cmd = img + " -NoProfile -EncodedCommand " + self.HEX(self.n(20, 1500))
            data = [("RuleName", "technique_id=T1059.001,technique_name=PowerShell"),
                    ("UtcTime", f"{y:04d}-{mo:02d}-{d:02d} {h:02d}:{mi:02d}:{s:02d}.{self.n(0, 999):03d}"),
                    ("ProcessGuid", guid), ("ProcessId", str(self.n(100, 20000))), ("Image", img),
                    ("FileVersion", "10.0.19041.3996 (WinBuild.160101.0800)"),
                    ("Description", "Windows PowerShell"), ("Product", "Microsoft Windows Operating System"),
                    ("Company", "Microsoft Corporation"), ("OriginalFileName", "PowerShell.EXE"),
                    ("CommandLine", cmd), ("CurrentDirectory", f"C:\\Users\\{u}\\"),
                    ("User", f"CORP\\{u}"), ("LogonGuid", guid), ("LogonId", f"0x{self.HEX(7)}"),
                    ("TerminalSessionId", "1"), ("IntegrityLevel", "Medium"),
                    ("Hashes", f"SHA1={self.HEX(40)},MD5={self.HEX(32)},SHA256={self.HEX(64)},IMPHASH={self.HEX(32)}"),
                    ("ParentProcessGuid", guid), ("ParentProcessId", str(self.n(100, 20000))),
                    ("ParentImage", "C:\\Windows\\explorer.exe"),
                    ("ParentCommandLine", "C:\\Windows\\Explorer.EXE"), ("ParentUser", f"CORP\\{u}")]
        else:
            data = [("RuleName", "-"),
                    ("UtcTime", f"{y:04d}-{mo:02d}-{d:02d} {h:02d}:{mi:02d}:{s:02d}.{self.n(0, 999):03d}"),
                    ("ProcessGuid", guid), ("ProcessId", str(self.n(100, 20000))), ("Image", img),
                    ("User", f"CORP\\{u}"), ("Protocol", "tcp"), ("Initiated", "true"),
                    ("SourceIsIpv6", "false"), ("SourceIp", self.ip_private()),
                    ("SourceHostname", f"ws{self.n(1, 300)}.corp.example.com"),
                    ("SourcePort", str(self.n(1024, 65535))), ("SourcePortName", "-"),
                    ("DestinationIsIpv6", "false"), ("DestinationIp", self.ip_public()),
                    ("DestinationHostname", self.pick(DOMAINS)), ("DestinationPort", "443"),
                    ("DestinationPortName", "https")]
        ed = "".join(f'<Data Name="{k}">{v}</Data>' for k, v in data)
        body = ('<Event xmlns="http://schemas.microsoft.com/win/2004/08/events/event"><System>'
                '<Provider Name="Microsoft-Windows-Sysmon" Guid="{5770385f-c22a-43e0-bf4c-06f5698ffbd9}"/>'
                f"<EventID>{eid}</EventID><Version>5</Version><Level>4</Level><Task>{eid}</Task>"
                "<Opcode>0</Opcode><Keywords>0x8000000000000000</Keywords>"
                f'<TimeCreated SystemTime="{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}.{self.n(0, 9999999):07d}Z"/>'
                f"<EventRecordID>{self.n(1, 10**6)}</EventRecordID><Correlation/>"
                f'<Execution ProcessID="{self.n(1000, 5000)}" ThreadID="{self.n(1000, 9000)}"/>'
                "<Channel>Microsoft-Windows-Sysmon/Operational</Channel>"
                f"<Computer>WS{self.n(1, 300):04d}.corp.example.com</Computer><Security UserID=\"S-1-5-18\"/>"
                f"</System><EventData>{ed}</EventData></Event>")
        return self.frame(14, f"ws{self.n(1, 300):04d}", "MSWinEventLog", 0, body)

    def fortigate(self):
        y, mo, d, h, mi, s = self.ymdhms()
        action = self.pick(["accept", "accept", "close", "deny", "timeout"])
        src, dst = self.ip_private(), self.ip_public()
        body = (f'date={y:04d}-{mo:02d}-{d:02d} time={h:02d}:{mi:02d}:{s:02d} devname="FGT-{self.pick(["HQ", "EDGE", "BR1"])}" '
                f'devid="FGT60F{self.n(10**9, 10**10 - 1)}" eventtime={self.n(1700000000, 1710000000)}{self.n(0, 999999999):09d} '
                f'tz="+0000" logid="0000000013" type="traffic" subtype="forward" level="notice" vd="root" '
                f'srcip={src} srcname="ws-{self.n(1, 500):03d}" srcport={self.n(1024, 65535)} srcintf="port2" '
                f'srcintfrole="lan" dstip={dst} dstport={self.pick([443, 80, 53, 22, 3389])} dstintf="port1" '
                f'dstintfrole="wan" srccountry="Reserved" dstcountry="United States" sessionid={self.n(1, 10**8)} '
                f'proto={self.pick([6, 17])} action="{action}" policyid={self.n(0, 200)} policytype="policy" '
                f'poluuid="{self.hexs(8)}-{self.hexs(4)}-{self.hexs(4)}-{self.hexs(4)}-{self.hexs(12)}" '
                f'policyname="LAN to Internet" service="{self.pick(["HTTPS", "HTTP", "DNS", "SSH"])}" '
                f'trandisp="snat" transip=203.0.113.10 transport={self.n(1024, 65535)} appid={self.n(1, 50000)} '
                f'app="HTTPS.BROWSER" appcat="Web.Client" apprisk="medium" duration={self.n(0, 3600)} '
                f'sentbyte={self.n(0, 10**6)} rcvdbyte={self.n(0, 10**7)} sentpkt={self.n(1, 5000)} '
                f'rcvdpkt={self.n(1, 9000)} srcuser="{self.pick(USERS)}"')
        if self.r.random() < 0.3:
            return f"<{self.pick([185, 189])}>{body}"  # the firewall's own header form
        return self.frame(self.pick([185, 189]), "fw-relay01", "fortigate", 0, body)

    def paloalto(self):
        y, mo, d, h, mi, s = self.ymdhms()
        t = f"{y:04d}/{mo:02d}/{d:02d} {h:02d}:{mi:02d}:{s:02d}"
        action = self.pick(["allow", "allow", "deny", "drop", "reset-both"])
        src, dst = self.ip_private(), self.ip_public()
        fields = ["1", t, "016201001234", "TRAFFIC", "end", "2561", t, src, dst, "203.0.113.10", dst,
                  self.pick(["Allow-Web", "Block-Malware-Hosts", "Default-Deny"]),
                  f"corp\\{self.pick(USERS)}", "", self.pick(["ssl", "web-browsing", "dns", "ssh"]),
                  "vsys1", "trust", "untrust", "ethernet1/2", "ethernet1/1", "Log-Forwarding", t,
                  str(self.n(1, 99999)), "1", str(self.n(1024, 65535)), str(self.pick([443, 80, 53, 22])),
                  str(self.n(1024, 65535)), "443", "0x40001c", self.pick(["tcp", "udp"]), action,
                  str(self.n(60, 10**6)), str(self.n(60, 10**5)), str(self.n(60, 10**6)),
                  str(self.n(1, 500)), t, str(self.n(0, 600)), "computer-and-internet-info", "0",
                  str(self.n(10**9, 10**10)), "0x8000000000000000", "10.0.0.0-10.255.255.255",
                  "United States", "0", str(self.n(1, 300)), str(self.n(1, 300)),
                  self.pick(["tcp-fin", "aged-out", "policy-deny"]), "0", "0", "0", "0", "",
                  "PA-3220", "from-policy", "", "", "0", "", "0", "", "N/A", "0", "0", "0", "0"]
        return self.frame(14, "PA-3220", "", 0, ",".join(fields))

    def filterlog(self):
        act, dirn = self.pick(["block", "pass", "block"]), self.pick(["in", "out"])
        rule = self.n(1, 120)
        if self.r.random() < 0.8:
            proto = self.pick([("tcp", 6), ("udp", 17)])
            body = (f"{rule},,,{self.hexs(32)},{self.pick(['igb0', 'igb1', 'em0'])},match,{act},{dirn},4,0x0,,"
                    f"{self.n(32, 128)},{self.n(1, 65535)},0,DF,{proto[1]},{proto[0]},{self.n(40, 1500)},"
                    f"{self.ip_public()},{self.ip_private()},{self.n(1024, 65535)},{self.pick([22, 80, 443, 3389])},"
                    f"{self.n(0, 1400)}" + (f",S,{self.n(1, 2**32)},,64240,,mss;sackOK;TS;nop;wscale"
                                            if proto[0] == "tcp" else ""))
        else:
            body = (f"{rule},,,{self.hexs(32)},igb1,match,{act},{dirn},6,0x00,0x00000,64,udp,17,48,"
                    f"{self.ip6()},{self.ip6()},{self.n(1024, 65535)},53,48")
        return self.frame(134, self.pick(["OPNsense.localdomain", "fw01"]), "filterlog", self.n(100, 90000), body)

    def suricata(self):
        y, mo, d, h, mi, s = self.ymdhms()
        sig = self.pick([(2001219, "ET SCAN Potential SSH Scan", "Attempted Information Leak"),
                         (2013028, "ET POLICY curl User-Agent Outbound", "Attempted Information Leak"),
                         (2024897, "ET USER_AGENTS Go HTTP Client User-Agent", "Potentially Bad Traffic")])
        body = (f'{{"timestamp":"{y:04d}-{mo:02d}-{d:02d}T{h:02d}:{mi:02d}:{s:02d}.{self.n(0, 999999):06d}+0000",'
                f'"flow_id":{self.n(10**15, 10**16)},"in_iface":"igb0","event_type":"alert",'
                f'"src_ip":"{self.ip_public()}","src_port":{self.n(1024, 65535)},"dest_ip":"{self.ip_private()}",'
                f'"dest_port":{self.pick([22, 80, 443])},"proto":"TCP","alert":{{"action":"{self.pick(["allowed", "blocked"])}",'
                f'"gid":1,"signature_id":{sig[0]},"rev":{self.n(1, 30)},"signature":"{sig[1]}",'
                f'"category":"{sig[2]}","severity":{self.n(1, 3)}}}}}')
        return self.frame(134, "fw01", "suricata", self.n(100, 9000), body)

    def unbound(self):
        q = self.pick(DOMAINS)
        t = self.pick(["A", "AAAA", "MX", "TXT"])
        body = self.pick([f"[{self.n(100, 999)}:0] query: {q}. {t} IN",
                          f"[{self.n(100, 999)}:1] reply: {self.ip_private()} {q}. {t} IN NOERROR "
                          f"0.{self.n(0, 999999):06d} 0 {self.n(30, 500)}",
                          f"[{self.n(100, 999)}:0] info: {self.ip_private()} {q}. {t} IN"])
        return self.frame(30, "fw01", "unbound", self.n(100, 9000), body)

    def bind(self):
        q, ip = self.pick(DOMAINS), self.ip_private()
        body = self.pick([
            f"client @0x{self.hexs(12)} {ip}#{self.n(1024, 65535)} ({q}): query: {q} IN "
            f"{self.pick(['A', 'AAAA', 'MX'])} +E(0)K ({self.ip_private()})",
            f"client @0x{self.hexs(12)} {ip}#{self.n(1024, 65535)} ({q}): query failed (SERVFAIL) "
            f"for {q}/IN/A at query.c:{self.n(1000, 9000)}",
        ])
        return self.frame(self.pick([30, 27]), "ns1", "named", self.n(100, 9000), body)

    def postfix(self):
        qid = self.HEX(10)
        peer = f"mail{self.n(1, 99)}.example.com[{self.ip_public()}]"
        prog, body = self.pick([
            ("postfix/smtpd", f"connect from {peer}"),
            ("postfix/smtpd", f"{qid}: client={peer}"),
            ("postfix/cleanup", f"{qid}: message-id=<{self.hexs(16)}@example.org>"),
            ("postfix/qmgr", f"{qid}: from=<{self.pick(USERS)}@example.com>, size={self.n(300, 10**6)}, nrcpt=1 (queue active)"),
            ("postfix/smtp", f"{qid}: to=<{self.pick(USERS)}@example.net>, relay={peer}:25, "
                             f"delay=0.{self.n(1, 99)}, delays=0.01/0/0.05/0.1, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued)"),
            ("postfix/smtpd", f"NOQUEUE: reject: RCPT from {peer}: 554 5.7.1 Service unavailable; "
                              f"Client host [{self.ip_public()}] blocked using zen.spamhaus.org; "
                              f"from=<spam@{self.pick(DOMAINS)}> to=<{self.pick(USERS)}@example.com> proto=ESMTP helo=<x>"),
        ])
        return self.frame(22, "mx1", prog, self.n(100, 9000), body)

    def amavis(self):
        u1, u2 = self.pick(USERS), self.pick(USERS)
        verdict = self.pick(["Passed CLEAN", "Passed CLEAN", "Blocked SPAM", "Blocked INFECTED (Eicar-Test-Signature)"])
        body = (f"({self.n(1000, 99999):05d}-{self.n(1, 99):02d}) {verdict} {{RelayedInbound}}, "
                f"[{self.ip_private()}]:{self.n(1024, 65535)} [{self.ip_public()}] <{u1}@example.org> -> "
                f"<{u2}@example.com>, Message-ID: <{self.hexs(12)}@example.org>, mail_id: {self.hexs(12)}, "
                f"Hits: {self.n(-5, 30)}.{self.n(0, 99):02d}, size: {self.n(500, 10**6)}, queued_as: {self.HEX(10)}, "
                f"subject: \"{self.words(4)}\", {self.n(100, 3000)} ms")
        return self.frame(self.pick([22, 20]), "mx1", "amavis", self.n(1000, 9999), body)

    def dhcpd(self):
        ip, mac = self.ip_private(), self.mac()
        body = self.pick([f"DHCPACK on {ip} to {mac} ({self.pick(WORDS)}-laptop) via eth0",
                          f"DHCPREQUEST for {ip} from {mac} via eth0",
                          f"DHCPDISCOVER from {mac} via eth0",
                          f"DHCPOFFER on {ip} to {mac} via eth0"])
        return self.frame(30, "dhcp1", "dhcpd", self.n(100, 9000), body)

    def squid(self):
        code = self.pick(["TCP_MISS/200", "TCP_HIT/200", "TCP_DENIED/403", "TCP_TUNNEL/200", "TCP_MISS/304"])
        method = "CONNECT" if code.startswith("TCP_TUNNEL") else self.pick(["GET", "POST"])
        url = (f"{self.pick(DOMAINS)}:443" if method == "CONNECT" else
               f"http://{self.pick(DOMAINS)}/{'/'.join(self.pick(WORDS) for _ in range(self.n(1, 6)))}?id={self.n(1, 10**6)}")
        body = (f"{self.n(1700000000, 1710000000)}.{self.n(0, 999):03d} {self.n(1, 9999):6d} {self.ip_private()} "
                f"{code} {self.n(100, 10**6)} {method} {url} {self.pick(['-', 'CORP' + chr(92) + self.pick(USERS)])} "
                f"HIER_DIRECT/{self.ip_public()} {self.pick(['text/html', 'application/json', '-'])}")
        return self.frame(134, "proxy1", "squid", self.n(100, 9000), body)

    def sentinelone(self):
        et = self.pick(["clouddetection", "BehavioralIndicators"])
        body = (f"event_type={et} computer_name=WS-{self.n(1, 9999):04d} username=CORP\\{self.pick(USERS)} "
                f"process={self.pick(['powershell.exe', 'cmd.exe', 'rundll32.exe'])} "
                f"indicator_name=\"{self.words(3)}\" classification={self.pick(['Malware', 'Ransomware', 'PUA'])} "
                f"dst_domain={self.pick(DOMAINS)} storyline={self.HEX(16)} agent_uuid={self.hexs(32)} "
                f"severity={self.pick(['low', 'medium', 'high'])}")
        return self.frame(132, "s1-mgmt", "SentinelOne", 0, body)

    def unknown(self):
        app = self.pick(["cron", "kernel", "systemd", "nginx", "myapp", "dockerd"])
        body = self.pick([
            f"({self.pick(USERS)}) CMD (run-parts /etc/cron.{self.pick(['hourly', 'daily'])})",
            f"[{self.n(1, 99999)}.{self.n(0, 999999):06d}] eth0: link up, 1000 Mbps full duplex",
            f"Started {self.pick(WORDS)}.service - {self.words(3)}.",
            f"{self.ip_public()} - - \"GET /{self.pick(WORDS)} HTTP/1.1\" {self.pick([200, 404, 301])} "
            f"{self.n(100, 99999)} \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\"",
            f"level=info msg=\"{self.words(self.n(3, 12))}\" container={self.hexs(12)}",
        ])
        return self.frame(self.pick([13, 14, 30, 6]), self.pick(HOSTS), app, self.n(1, 9000), body)


# Relative weights of the mix: firewalls and DNS dominate a real SOC feed.
FAMILIES = [
    ("sshd", Gen.sshd, 6), ("sudo", Gen.sudo, 3), ("auditd", Gen.auditd, 4),
    ("win_xml", Gen.win_xml, 4), ("win_json", Gen.win_json, 3), ("sysmon", Gen.sysmon, 3),
    ("fortigate", Gen.fortigate, 14), ("paloalto", Gen.paloalto, 10), ("filterlog", Gen.filterlog, 12),
    ("suricata", Gen.suricata, 4), ("unbound", Gen.unbound, 6), ("bind", Gen.bind, 8),
    ("postfix", Gen.postfix, 6), ("amavis", Gen.amavis, 2), ("dhcpd", Gen.dhcpd, 4),
    ("squid", Gen.squid, 8), ("sentinelone", Gen.sentinelone, 2), ("unknown", Gen.unknown, 5),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("seed", type=int)
    ap.add_argument("count", type=int)
    ap.add_argument("--tagged", action="store_true", help="prefix lines with family and a tab")
    ap.add_argument("--family", help="only this family: " + ", ".join(f[0] for f in FAMILIES))
    a = ap.parse_args()
    fams = [f for f in FAMILIES if a.family in (None, f[0])]
    if not fams:
        ap.error(f"unknown family {a.family}")
    g = Gen(a.seed)
    names = [f[0] for f in fams]
    weights = [f[2] for f in fams]
    makers = {f[0]: f[1] for f in fams}
    out = sys.stdout
    buf = []
    for _ in range(a.count):
        name = g.r.choices(names, weights)[0]
        line = makers[name](g)
        if len(line) < 80:  # pad the rare short line up to the floor the mix promises
            line += " " + g.words(12)[: 80 - len(line) - 1]
        line = line[:4096]
        buf.append(f"{name}\t{line}\n" if a.tagged else line + "\n")
        if len(buf) >= 4096:
            out.write("".join(buf))
            buf.clear()
    out.write("".join(buf))


if __name__ == "__main__":
    main()
