#!/usr/bin/python3
"""tavrin_host as an administrator runs it, with the sync module: pulls and pushes over https,
pushes of every framing, the "windows" scheme through an accounts file and through PAM, password
guessing that is backed off and never holds every worker, slow clients that hold no worker,
packages that compress very well, and the main job's script (scripts/run.sh)."""
import http.client
import os
import pwd
import re
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import demo  # noqa: E402
import harness  # noqa: E402
from tavrin_client import ClientError, ProtocolError, inflate, sha1_hex, vcdiff_decode  # noqa: E402

ACCOUNTS = os.path.join(HERE, "..", "fixtures", "windows", "accounts")
WINDOWS_SCHEME = demo.canonical({"scheme_type": "windows", "domain": "CORP"})
# The bcrypt hash of 'Right horse 1' (the accounts fixture's password) at cost 12: a quarter
# second of CPU a check, as real password hashes take.
COSTLY_HORSE = "$2y$12$bFgN6BrUjpvzdT2CRcF0b.ZABskhzX2/u6ogfeqGHzNFRf74qG8f6"


def chunked(body, size, extension=b"", trailer=b""):
    """body in chunks of `size` bytes, `extension` after each size, `trailer` after the last chunk."""
    wire = b"".join(b"%X%s\r\n%s\r\n" % (len(body[at:at + size]), extension, body[at:at + size])
                    for at in range(0, len(body), size))
    return wire + b"0\r\n" + trailer + b"\r\n"


def send_raw(port, packets, pause=0.0):
    """Sends the packets one by one on a new connection; (status, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        for packet in packets:
            s.sendall(packet)
            time.sleep(pause)
        response = http.client.HTTPResponse(s)
        response.begin()
        return response.status, response.read()


class HttpsTest(unittest.TestCase):
    def test_pull_and_push_over_https_with_the_sites_certificate(self):
        running = harness.RunningDemo(https=True)
        try:
            client = running.client("tls")
            self.assertEqual(client.pull().status, 200)
            self.assertEqual(sorted(r["name"] for r in client.rows("customers")), ["Ada", "Grace"])
            client.insert("customers", {"name": "Over TLS"})
            self.assertEqual(client.push().status, 200)
            self.assertIn(["Over TLS"], running.sql("SELECT name FROM dbo.customers"))
            client.close()
            # Nothing is served in clear on the https binding.
            with self.assertRaises(ClientError):
                plain = harness.Client(os.path.join(running.directory, "plain.sqlite"),
                                       running.url.replace("https:", "http:"), running.facts["dbfile"], timeout=10)
                plain.pull()
        finally:
            running.stop()
            running.remove()


class WindowsSchemeTest(unittest.TestCase):
    """The "windows" scheme checks the password of user@domain through the host's logon back end."""

    def check_logons(self, running, user, right_password):
        cases = [("right password", user, right_password, 200),
                 ("wrong password", user, right_password + "x", 401),
                 ("unknown user", user + "-nobody", right_password, 401)]
        for name, login, password, status in cases:
            with self.subTest(name):
                client = running.client(name.replace(" ", "-"), user=login, password=password,
                                        scheme=WINDOWS_SCHEME)
                try:
                    self.assertEqual(client.pull().status, status)
                except ProtocolError as error:
                    self.assertEqual(error.status, status)
                finally:
                    client.close()

    def test_accounts_file(self):
        running = harness.RunningDemo(host_args=["--accounts", ACCOUNTS])
        try:
            self.check_logons(running, "alice", "Right horse 1")
        finally:
            running.stop()
            running.remove()

    def test_pam_with_a_throwaway_account(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: creates a Linux account, and pam_unix checks other users' passwords "
                          "only for root")
        user, password = "tavrin-e2e-%d" % os.getpid(), "Pam horse 7"
        subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", user], check=True, capture_output=True)
        try:
            subprocess.run(["chpasswd"], input=("%s:%s\n" % (user, password)).encode(), check=True,
                           capture_output=True)
            self.assertEqual(pwd.getpwnam(user).pw_name, user)
            running = harness.RunningDemo(host_args=["--pam-domain", "CORP"])
            try:
                self.check_logons(running, user, password)
            finally:
                running.stop()
                running.remove()
        finally:
            subprocess.run(["userdel", user], capture_output=True)


class ChunkedPushTest(unittest.TestCase):
    def test_a_push_is_applied_and_answered_alike_whatever_its_framing(self):
        running = harness.RunningDemo()
        try:
            client = running.client("framings")
            self.assertEqual(client.pull().status, 200)

            def head(target, framing):
                return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\nConnection: close\r\n\r\n"
                        % (target, framing)).encode()

            def curl(target, body):
                with tempfile.NamedTemporaryFile(dir=running.directory) as upload:
                    upload.write(body)
                    upload.flush()
                    answer = os.path.join(running.directory, "curl-answer")
                    code = subprocess.run(["curl", "-sS", "-o", answer, "-w", "%{http_code}", "-H",
                                           "Transfer-Encoding: chunked", "--data-binary", "@" + upload.name,
                                           "http://127.0.0.1:%d%s" % (running.port, target)],
                                          capture_output=True, text=True, timeout=60, check=True).stdout
                    with open(answer, "rb") as f:
                        return int(code), f.read()

            framings = [
                ("with a length", lambda t, b: send_raw(running.port, [head(t, "Content-Length: %d" % len(b)) + b])),
                ("curl, chunked", curl),
                ("chunked in one packet", lambda t, b: send_raw(
                    running.port, [head(t, "Transfer-Encoding: chunked") + chunked(b, 1 << 20)])),
                ("head and body apart", lambda t, b: send_raw(
                    running.port, [head(t, "Transfer-Encoding: chunked"), chunked(b, 1 << 20)], pause=0.2)),
                ("in 1 KB chunks", lambda t, b: send_raw(
                    running.port, [head(t, "Transfer-Encoding: chunked") + chunked(b, 1000)])),
                ("extensions and a trailer", lambda t, b: send_raw(
                    running.port, [head(t, "Transfer-Encoding: chunked") +
                                   chunked(b, 700, b";ext=1", b"X-Trailer: t\r\n")])),
            ]
            for number, (name, send) in enumerate(framings):
                with self.subTest(name):
                    client.insert("customers", {"name": name, "photo": os.urandom(3000)})
                    path = os.path.join(running.directory, "push-%d" % number)
                    client.build_push_package(path, os.urandom(16))
                    with open(path, "rb") as f:
                        upload = f.read()
                    target = "%s/push?%s" % (running.facts["app_path"], client.query(
                        h=sha1_hex(upload), **{"from": client.baseline}))
                    status, answer = send(target, zlib.compress(upload))
                    self.assertEqual(status, 200, answer[:300])
                    followup = vcdiff_decode(upload, inflate(answer, "push answer"))
                    self.assertEqual(followup[:16], b"SQLite format 3\0")
                    self.assertEqual(running.sql("SELECT COUNT(*) FROM dbo.customers WHERE name = N'%s'" % name),
                                     [["1"]])
                    client.mark_pushed()
                    self.assertEqual(client.pull().status, 200)
            client.close()
        finally:
            running.stop()
            running.remove()


class HighRatioPushTest(unittest.TestCase):
    def test_a_package_that_compresses_very_well_is_taken_whole(self):
        running = harness.RunningDemo()
        try:
            # Inflating, hashing and storing 80 MiB takes a while on a busy machine.
            client = running.client("photo", timeout=600)
            self.assertEqual(client.pull().status, 200)
            # 80 MiB of zeros: an upload of a few hundred KB that inflates over 200 times, within
            # the largest package a site takes unless it says otherwise.
            client.insert("customers", {"name": "Big photo", "photo": bytes(80 << 20)})
            self.assertEqual(client.push().status, 200)
            self.assertEqual(running.sql("SELECT DATALENGTH(photo) FROM dbo.customers WHERE name = N'Big photo'"),
                             [[str(80 << 20)]])
            client.close()
        finally:
            running.stop()
            running.remove()


class SlowClientsTest(unittest.TestCase):
    def test_pulls_are_served_while_slow_uploads_hold_four_more_connections_than_workers(self):
        running = harness.RunningDemo()  # 4 workers
        slow = []
        try:
            app = running.facts["app_path"]
            for number in range(8):
                s = socket.create_connection(("127.0.0.1", running.port), timeout=30)
                head = "POST %s/push?db=demo&fid=1&h=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % (app, "0" * 40)
                start = os.urandom(70000)
                if number % 2:
                    s.sendall((head + "Content-Length: 1000000\r\n\r\n").encode() + start)
                else:
                    s.sendall((head + "Transfer-Encoding: chunked\r\n\r\n").encode() + chunked(start, 7000)[:70000])
                slow.append(s)
            for i in range(3):
                client = running.client("pull-%d" % i)
                self.assertEqual(client.pull().status, 200)
                client.close()
                for s in slow:
                    s.sendall(b"x")
            for s in slow:
                s.setblocking(False)
                with self.assertRaises(BlockingIOError, msg="a slow upload was answered"):
                    s.recv(1)
        finally:
            for s in slow:
                s.close()
            running.stop()
            running.remove()


class FailedLogonsTest(unittest.TestCase):
    """Password guessing against an existing account whose hash costs a quarter second, from 32
    clients at once: a failed logon backs its client address (and the account from there) off,
    so that guesses are answered 401 at once without their password being checked (a checked
    one's delay holds back its 401, not a worker), or 503 while the checks are taken; logons are
    never checked on every worker, so anonymous pulls are answered while the guessers go on; and
    the guessed user logs on from elsewhere meanwhile."""
    GUESSERS = 32

    def guess_while_pulling(self, running, user, guessing, pulls, scheme=WINDOWS_SCHEME):
        """Guessers send wrong passwords for `guessing` seconds while `pulls` anonymous pulls run
        one after another. Returns the guesses' (status, seconds taken) and whether every pull
        was answered while the guessers still guessed."""
        answers, deadline = [], time.monotonic() + guessing

        def guess():
            client = running.client("guess-%d" % threading.get_ident(), user=user, password="wrong password",
                                    scheme=scheme, timeout=120)
            try:
                while time.monotonic() < deadline:
                    started = time.monotonic()
                    try:
                        client.pull()
                        answers.append((200, 0))
                    except ProtocolError as error:
                        answers.append((error.status, time.monotonic() - started))
                    time.sleep(0.25)
            finally:
                client.close()

        threads = [threading.Thread(target=guess) for _ in range(self.GUESSERS)]
        for t in threads:
            t.start()
        time.sleep(0.5)
        for number in range(pulls):
            client = running.client("anonymous-%d" % number, timeout=120)
            self.assertEqual(client.pull().status, 200)
            client.close()
        pulled_while_guessing = time.monotonic() < deadline
        for t in threads:
            t.join()
        # Refused for their passwords, or as busy while the checks they could take were taken.
        self.assertIn(401, {status for status, _ in answers})
        self.assertLessEqual({status for status, _ in answers}, {401, 503})
        self.assertGreaterEqual(len(answers), self.GUESSERS)
        return answers, pulled_while_guessing

    def attack_while_logging_on(self, running, scheme, guessed, user):
        """The guessers send wrong passwords from 127.0.0.1 for the names of `guessed` in turn,
        claiming the user's address in X-Forwarded-For, while `user` pulls ten times with its right
        password from 127.0.0.2. The pulls answered."""
        stop, guesses = threading.Event(), []

        def guess(number):
            client = running.client("guess-%d" % number, user=guessed[number % len(guessed)], timeout=120,
                                    password="wrong password", scheme=scheme, source="127.0.0.1")
            try:
                while not stop.is_set():
                    answer = client.request("GET", "/pull", client.query(pv=str(client.version)),
                                            headers={"X-Forwarded-For": "127.0.0.2"})
                    guesses.append(answer.status)
                    time.sleep(0.1)
            finally:
                client.close()

        threads = [threading.Thread(target=guess, args=(number,)) for number in range(self.GUESSERS)]
        for t in threads:
            t.start()
        try:
            while len(guesses) < self.GUESSERS:  # every guesser has guessed
                time.sleep(0.05)
            pulled = 0
            client = running.client("right", user=user, password="Right horse 1", scheme=scheme, timeout=120,
                                    source="127.0.0.2")
            for _ in range(10):
                try:
                    client.pull()
                    pulled += 1
                except ProtocolError:
                    pass
            client.close()
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertLessEqual(set(guesses), {401, 503})
        return pulled

    def check_backoff(self, running, user, delay):
        answers, pulled_while_guessing = self.guess_while_pulling(running, user, 6, 3)
        self.assertTrue(pulled_while_guessing, "the anonymous pulls waited for the guessers")
        # A guess whose password was checked is answered after the delay of its failure; the
        # others were refused at once.
        checked = [took for _, took in answers if took >= delay]
        self.assertLessEqual(len(checked), 8, "%d of %d guesses were checked" % (len(checked), len(answers)))
        self.assertGreater(len(answers), 2 * len(checked))

    def accounts(self):
        accounts = tempfile.NamedTemporaryFile("w", suffix=".accounts", delete=False)
        with accounts:
            accounts.write("CORP:slow:%s:Staff:delay=3000\nCORP:costly:%s:Staff:\n" % (COSTLY_HORSE, COSTLY_HORSE))
        self.addCleanup(os.unlink, accounts.name)
        return accounts.name

    def test_guesses_are_backed_off_and_answered_unchecked(self):
        running = harness.RunningDemo(host_args=["--accounts", self.accounts()])
        try:
            self.check_backoff(running, "slow", 3.0)
        finally:
            running.stop()
            running.remove()

    def test_logons_never_take_every_worker(self):
        # Without the back-off every guess would be checked: half the workers at most check them.
        running = harness.RunningDemo(host_args=["--accounts", self.accounts(), "--logon-backoff", "0"])
        try:
            # A window well beyond what twelve pulls take, even on two cores under the sanitizers;
            # with every worker checking passwords each would wait behind the guessers' logons
            # (about a second and a half here), and the window would close before the last.
            _, pulled_while_guessing = self.guess_while_pulling(running, "costly", 8, 12)
            self.assertTrue(pulled_while_guessing, "the anonymous pulls waited for the guessers' logons")
        finally:
            running.stop()
            running.remove()

    def test_a_guessed_account_logs_on_from_another_address(self):
        running = harness.RunningDemo(host_args=["--accounts", ACCOUNTS])
        try:
            self.assertGreaterEqual(self.attack_while_logging_on(running, WINDOWS_SCHEME, ["alice"], "alice"), 9)
            # Refusals of backed-off logons are told, with account and address, a line a second at most.
            with open(running.log) as f:
                lines = f.readlines()
            refusals = [line for line in lines if "refused unchecked" in line]
            self.assertIn("logon: corp\\alice from 127.0.0.1 refused unchecked (401)", "".join(refusals))
            self.assertLess(len(refusals), 60)
            # The guesser's own guesses stay throttled: a handful checked, each after the last back-off.
            checked = [line for line in lines if "from 127.0.0.1 failed" in line]
            self.assertLessEqual(len(checked), 10, "".join(checked))
        finally:
            running.stop()
            running.remove()

    def test_a_users_table_user_logs_on_while_32_guess(self):
        running = harness.RunningDemo()
        try:
            harness.demo.cli(running.standin, "add-user", running.facts["data_dir"], running.facts["config_db"],
                             "costly", COSTLY_HORSE)
            pulled = self.attack_while_logging_on(running, running.facts["scheme"],
                                                  ["costly", "nobody-1", "costly", "nobody-2"], "costly")
            self.assertGreaterEqual(pulled, 9)
        finally:
            running.stop()
            running.remove()

    def test_logons_refused_for_load_are_503_with_retry_after(self):
        # One "windows" logon checked at once (three wait), two users-table hashes (one waits),
        # no back-off: twelve right-password logons from twelve addresses at once.
        running = harness.RunningDemo(workers=8, host_args=["--accounts", self.accounts(), "--logons", "1",
                                                            "--logon-backoff", "0"])
        try:
            harness.demo.cli(running.standin, "add-user", running.facts["data_dir"], running.facts["config_db"],
                             "costly", COSTLY_HORSE)
            for scheme in (WINDOWS_SCHEME, running.facts["scheme"]):
                with self.subTest(scheme):
                    start, answers = threading.Barrier(12), []

                    def logon(number):
                        client = running.client("busy-%d" % number, user="costly", password="Right horse 1",
                                                scheme=scheme, source="127.0.0.%d" % (10 + number), timeout=120)
                        try:
                            start.wait()
                            answer = client.request("GET", "/pull", client.query(pv=str(client.version)))
                            answers.append((answer.status, answer.headers.get("retry-after")))
                        finally:
                            client.close()

                    threads = [threading.Thread(target=logon, args=(n,)) for n in range(12)]
                    for t in threads:
                        t.start()
                    for t in threads:
                        t.join()
                    self.assertLessEqual({status for status, _ in answers}, {200, 503}, answers)
                    self.assertIn(200, {status for status, _ in answers})
                    self.assertIn((503, "1"), answers)
                    self.assertEqual({retry for status, retry in answers if status == 503}, {"1"})
        finally:
            running.stop()
            running.remove()

    def test_users_table_hashes_never_take_every_worker(self):
        # The module checks the passwords of users tables itself: it computes two bcrypt hashes
        # at once unless its settings say otherwise, lets one more logon wait for its turn,
        # answers the logons beyond them 503 and tells the administrator (once a minute). Twelve
        # pulls take about eighteen seconds while every worker hashes, well under one when two
        # workers are left.
        running = harness.RunningDemo(event_log=True)
        try:
            harness.demo.cli(running.standin, "add-user", running.facts["data_dir"], running.facts["config_db"],
                             "costly", COSTLY_HORSE)
            _, pulled_while_guessing = self.guess_while_pulling(running, "costly", 8, 12,
                                                                scheme=running.facts["scheme"])
            self.assertTrue(pulled_while_guessing, "the anonymous pulls waited for the guessers' hashes")
            warnings = [e["data"] for e in running.events() if "as many as max_bcrypt_checks allows" in e["data"]]
            self.assertEqual(len(warnings), 1, warnings)
        finally:
            running.stop()
            running.remove()

    def test_pam(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: pam_unix checks other users' passwords only for root")
        running = harness.RunningDemo(host_args=["--pam-domain", "CORP"])
        try:
            # pam_unix delays every failure about two seconds, an unknown user's too.
            self.check_backoff(running, "tavrin-e2e-nobody-%d" % os.getpid(), 1.0)
        finally:
            running.stop()
            running.remove()


class RunScriptTest(unittest.TestCase):
    """scripts/run.sh with the programs of this build (nothing is built)."""
    SCRIPT = os.path.join(HERE, "..", "..", "scripts", "run.sh")

    def setUp(self):
        harness.module_path()
        self.environment = {k: v for k, v in os.environ.items() if k != "DEMO_DIR"}

    def test_the_demo_pulls_and_pushes_then_exits_when_asked(self):
        run = subprocess.run([self.SCRIPT, "--exit-after-demo"], env=self.environment, capture_output=True,
                             text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertRegex(run.stdout, r"tavrin_host serves http://127\.0\.0\.1:\d+/sync")
        self.assertIn("push: SyncResult(status=200", run.stdout)
        self.assertNotIn("until Ctrl-C", run.stdout)

    def test_the_demo_keeps_serving_until_interrupted(self):
        script = subprocess.Popen([self.SCRIPT], env=self.environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True, start_new_session=True)
        try:
            seen = []
            for line in script.stdout:
                seen.append(line)
                if "until Ctrl-C" in line:
                    break
            command = script.stdout.readline()
            self.assertIn("tavrin_client.py", command, "".join(seen))
            url = re.search(r"http://127\.0\.0\.1:(\d+)/sync", command)
            pull = subprocess.run(shlex.split(command), capture_output=True, text=True, timeout=120)
            self.assertIn("pull: SyncResult(status=200", pull.stdout, pull.stderr)
            os.killpg(script.pid, signal.SIGINT)
            self.assertEqual(script.wait(timeout=60), 0)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", int(url.group(1))), timeout=5).close()
        finally:
            if script.poll() is None:
                os.killpg(script.pid, signal.SIGKILL)
                script.wait()
            script.stdout.close()


if __name__ == "__main__":
    unittest.main()
