#!/usr/bin/python3
"""What a pushed upload may cost the host: the access list is checked before an upload is
inflated, inflation stops at the site's largest package (max_package_size) or at the size the
package states, and uploads reserve their space of temp_directory one at a time, so that its
file system never falls under the reserve however many inflate at once. The host runs with
temp_directory on a small file system of its own (a tmpfs in a mount namespace)."""
import http.client
import os
import re
import subprocess
import sys
import threading
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from tavrin_client import ProtocolError  # noqa: E402

MIB = 1 << 20
TEMP_SIZE = 512 * MIB  # the file system of temp_directory
RESERVE = 64 * MIB  # what no upload may take of it
STATED = 200 * MIB  # what each bomb's SQLite header states: within the default largest package


def bomb(stated, zeros):
    """A zlib stream of a SQLite header stating `stated` bytes (pages of 4096), then `zeros` bytes of zeros."""
    header = bytearray(100)
    header[0:16] = b"SQLite format 3\0"
    header[16:18] = (4096).to_bytes(2, "big")
    header[24:28] = header[92:96] = (7).to_bytes(4, "big")
    header[28:32] = (stated // 4096).to_bytes(4, "big")
    z = zlib.compressobj()
    parts = [z.compress(bytes(header))]
    block = bytes(MIB)
    parts += [z.compress(block) for _ in range(zeros // MIB)]
    return b"".join(parts) + z.flush()


class LowestFreeSpace:
    """Samples the free space of a path until stopped; `lowest` is the least seen."""

    def __init__(self, path):
        self.path, self.lowest, self.stopped = path, self.free(path), threading.Event()
        self.before = self.lowest
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    @staticmethod
    def free(path):
        st = os.statvfs(path)
        return st.f_bavail * st.f_frsize

    def run(self):
        while not self.stopped.is_set():
            self.lowest = min(self.lowest, self.free(self.path))
            time.sleep(0.001)

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self


def mount_namespace_works():
    try:
        return subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


class UploadLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not mount_namespace_works():
            raise unittest.SkipTest("needs mount namespaces (unshare --user --mount) for a small temp_directory")
        cls.demo = harness.RunningDemo(host_prefix=lambda facts: [
            "unshare", "--user", "--map-root-user", "--mount", "sh", "-c",
            'mount -t tmpfs -o size=%d tmpfs "$0" && exec "$@"' % TEMP_SIZE, facts["temp_directory"]])
        cls.temp = "/proc/%d/root%s" % (cls.demo.process.pid, cls.demo.facts["temp_directory"])
        cls.bomb = bomb(STATED, STATED + 100 * MIB)

    @classmethod
    def tearDownClass(cls):
        cls.demo.stop()
        cls.demo.remove()

    def post_bomb(self, answers, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.demo.port, timeout=120)
        try:
            connection.request("POST", "%s/push?db=%s&fid=1&h=%s" % (self.demo.facts["app_path"],
                                                                     self.demo.facts["dbfile"], "0" * 40),
                               body or self.bomb)
            response = connection.getresponse()
            answers.append((response.status, response.read().decode("utf-8", "replace"),
                            response.getheader("Retry-After")))
        finally:
            connection.close()

    def set_largest_package(self, value):
        """Sets the site's max_package_size (None: as provisioned)."""
        web_config = os.path.join(self.demo.facts["webroot"], "web.config")
        if not hasattr(self, "original_web_config"):
            with open(web_config) as f:
                self.original_web_config = f.read()
        harness.rewrite_config(web_config, self.original_web_config if value is None else re.sub(
            r"<settings ", '<settings max_package_size="%s" ' % value, self.original_web_config, count=1))

    def test_a_client_the_access_list_refuses_gets_403_before_its_upload_inflates(self):
        self.demo.sql("DELETE FROM tavrin.[%s$t$a] WHERE who = N'anyone'" % self.demo.facts["dbfile"])
        try:
            sampler, answers = LowestFreeSpace(self.temp), []
            self.post_bomb(answers)
            sampler.stop()
        finally:
            harness.demo.cli(self.demo.standin, "add-acl", self.demo.facts["data_dir"], self.demo.facts["dbfile_db"],
                             self.demo.facts["dbfile"], "", "anyone", "*", "*", "allow")
        self.assertEqual(answers[0][0], 403, answers[0][1][:300])
        # The compressed body is saved there; nothing of it was inflated.
        self.assertLess(sampler.before - sampler.lowest, 8 * MIB)

    def test_a_bomb_within_the_largest_package_stops_at_the_size_it_states(self):
        answers = []
        self.post_bomb(answers)
        self.assertEqual(answers[0][0], 400)
        self.assertIn("inflates beyond %d bytes, the size its SQLite header states" % STATED, answers[0][1])

    def test_bombs_at_once_never_take_the_reserve(self):
        sampler, answers = LowestFreeSpace(self.temp), []
        threads = [threading.Thread(target=self.post_bomb, args=(answers,)) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        sampler.stop()
        self.assertGreaterEqual(sampler.lowest, RESERVE, "temp_directory fell under its reserve")
        for status, text, retry_after in answers:
            self.assertIn(status, (400, 503), text[:300])
            if status == 503:
                self.assertIn("no room for the pushed package", text)
                self.assertEqual(retry_after, "60")
        # Two fit beside the reserve, the third cannot be given its space while they hold theirs.
        self.assertIn(400, [answer[0] for answer in answers])

    def test_a_push_without_room_in_temp_directory_is_told_to_come_back(self):
        # A package the site takes, stating more than the file system has beside its reserve.
        self.set_largest_package(str(TEMP_SIZE))
        try:
            answers = []
            self.post_bomb(answers, bomb(TEMP_SIZE - RESERVE + MIB, MIB))
        finally:
            self.set_largest_package(None)
        status, text, retry_after = answers[0]
        self.assertEqual((status, retry_after), (503, "60"), text[:300])
        self.assertIn("no room for the pushed package", text)

    def test_the_largest_package_is_the_sites_setting(self):
        web_config = os.path.join(self.demo.facts["webroot"], "web.config")
        with open(web_config) as f:
            original = f.read()

        def set_largest(value):
            harness.rewrite_config(web_config, re.sub(r"<settings ", '<settings max_package_size="%s" ' % value,
                                                      original, count=1))

        client = self.demo.client("largest")
        try:
            self.assertEqual(client.pull().status, 200)
            client.insert("customers", {"name": "Big", "photo": os.urandom(2 * MIB)})
            for value, status, text in [(str(MIB), 413, "larger than the largest package the site takes: %d bytes "
                                         "(max_package_size, in the tavrin/settings section of the site's web.config)"
                                         % MIB),
                                        ("lots", 500, "max_package_size in the web.config file must be a number")]:
                with self.subTest(value):
                    set_largest(value)
                    with self.assertRaises(ProtocolError) as refused:
                        client.push()
                    self.assertEqual(refused.exception.status, status)
                    self.assertIn(text, refused.exception.body.decode("utf-8", "replace"))
            set_largest(str(3 * MIB))
            self.assertEqual(client.push().status, 200)
        finally:
            harness.rewrite_config(web_config, original)
            client.close()
        self.assertEqual(self.demo.sql("SELECT DATALENGTH(photo) FROM dbo.customers WHERE name = N'Big'"),
                         [[str(2 * MIB)]])


if __name__ == "__main__":
    unittest.main()
