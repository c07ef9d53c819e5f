#!/usr/bin/python3
"""The sync module inside tavrin_host over real HTTP: the answers the module gives on its own
(query, dbfile, credentials), the engine's path dispatch, error bodies and events, the request
log, and the work files of request bodies."""
import hashlib
import http.client
import os
import re
import socket
import sqlite3
import sys
import time
import unittest
import urllib.parse
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class ModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.demo = harness.RunningDemo(event_log=True)
        cls.app = cls.demo.facts["app_path"]

    @classmethod
    def tearDownClass(cls):
        cls.demo.stop()
        cls.demo.remove()

    def request(self, target, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.demo.port, timeout=30)
        try:
            connection.request("POST" if body is not None else "GET", target, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.reason, response.getheader("X-Tavrin-Error-Code"), response.read()
        finally:
            connection.close()

    def log_rows(self, marker):
        """Request-log rows (url, request_size, response_size, status) of urls holding marker."""
        rows = self.demo.config_sql("SELECT url, request_size, response_size, status FROM tavrin.log")
        return [(r[0], int(r[1]), int(r[2]), int(r[3])) for r in rows if marker in r[0]]

    def events_of(self, marker):
        return [e["data"] for e in self.demo.events() if marker in e["data"]]

    def wait_for_request_log(self, marker):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if marker in self.demo.request_log():
                return
            time.sleep(0.1)
        self.fail("the host never logged %s" % marker)

    def assert_temp_directory_empty(self):
        self.assertEqual(os.listdir(self.demo.facts["temp_directory"]), [])

    def test_answers_of_the_module_itself_are_neither_logged_nor_events(self):
        app = self.app
        cases = [
            ("no-query", app + "/pull", (400, "Missing/Invalid Query String", None, b"")),
            ("no-db", app + "/pull?fid=1&case=no-db", (400, "Missing/Invalid Query String", None, b"")),
            ("unknown", app + "/pull?db=nosuch&case=unknown", (400, "DBFile Not Found", "4552", b"")),
        ]
        for name, target, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.request(target), expected)
                self.assertEqual(self.events_of(target), [])
        self.assertEqual(self.log_rows("case="), [])

    def test_credentials(self):
        scheme = urllib.parse.quote(self.demo.facts["scheme"])
        target = "%s/nopath?db=demo&s=%s&u=alice&case=" % (self.app, scheme)
        cases = [
            # The right password passes authentication; the engine then answers the path. (First:
            # a wrong one backs the address off for a second.)
            ("right", {"x-tavrin-password": "alice-secret"}, 404),
            ("wrong", {"x-tavrin-password": "nope"}, 401),
            ("empty", {"x-tavrin-password": ""}, 401),
            ("missing", {}, 401),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(self.request(target + name, headers=headers)[0], status)
        # Without "u" the scheme is not applied at all.
        self.assertEqual(self.request("%s/nopath?db=demo&s=%s&case=no-user" % (self.app, scheme))[0], 404)
        self.assertEqual([r[3] for r in self.log_rows("case=")], [404, 404])

    def test_engine_paths_logs_and_events(self):
        app = self.app
        for name, target in (("upper", app + "/PULL"), ("slash", app + "/pull/"), ("other", app + "/pulls")):
            with self.subTest(name):
                url = target + "?db=demo&case=path-" + name
                self.assertEqual(self.request(url), (404, "TODO", None, b""))
                self.assertEqual(self.log_rows("case=path-" + name), [(url, 0, 0, 404)])
                self.assertEqual(self.events_of("case=path-" + name), ["HTTP 404    --    " + url])

    def test_numbers_no_server_could_have_are_refused_and_the_host_lives_on(self):
        app, zeros, top = self.app, "0" * 32, "9223372036854775807"
        out_of_range = "number out of range in query string parameter '%s'"
        cases = [
            (app + "/pull?db=demo&fid=1&first=-9223372036854775808", out_of_range % "first"),
            (app + "/pull?db=demo&fid=1&pv=5&from=%s,%s,0,0,0" % (top, zeros), out_of_range % "from"),
            (app + "/pull?db=demo&fid=1&pv=5&rstamps&from=%s,%s,0,0,0" % (top, zeros), out_of_range % "from"),
            (app + "/pull?db=demo&fid=1&from=5,%s,0,-9223372036854775808,0;t1" % zeros, out_of_range % "from"),
            (app + "/push?db=demo&fid=1&h=%s&from=5,%s,0,-9223372036854775808,0;t1" % ("0" * 40, zeros),
             out_of_range % "from"),
            (app + "/push?db=demo&fid=1&h=%s&x=%s" % ("0" * 40, top), out_of_range % "x"),
            (app + "/pull?db=demo&fid=1&pv=7", "query string parameter 'pv' must be a package version from 2 to 6"),
        ]
        for target, text in cases:
            with self.subTest(target):
                status, _, code, body = self.request(target, body=b"" if "/push" in target else None)
                self.assertEqual((status, code, body), (400, None, text.encode() + b"\0"))
        self.assertEqual(self.request(app + "/pull?db=demo&fid=1&pv=5")[0], 200)

    def test_internal_error_is_answered_and_reported(self):
        # The dbfile's stored scheme is the server's: one of no known type is its failure.
        self.demo.config_sql(
            "UPDATE tavrin.dbfiles SET scheme = N'{\"scheme_type\":\"default\"}' WHERE name = N'demo'")
        try:
            status, reason, code, body = self.request(
                self.app + "/pull?db=demo&u=alice&case=bad-scheme&s=" + urllib.parse.quote('{"scheme_type":"default"}'),
                headers={"x-tavrin-password": "alice-secret"})
        finally:
            self.demo.config_sql("UPDATE tavrin.dbfiles SET scheme = NULL WHERE name = N'demo'")
        self.assertEqual((status, reason, code), (500, "Internal Error", None))
        self.assertTrue(body.endswith(b"\0"), body)
        text = body[:-1].decode()
        self.assertTrue(
            text.startswith("Error 1 (qklib): Unspecified error[3.4.0.4917]: unknown auth scheme_type: default"), text)
        self.assertIn("\tsrc/servers/iis/main.cpp:", text)
        self.assertEqual([e["data"] for e in self.demo.events() if e["data"] == text], [text])
        self.assertEqual(self.log_rows("case=bad-scheme"), [])

    def test_what_a_client_gets_wrong_is_answered_400_never_500(self):
        """Every malformed or missing query value, header and upload: 400 with the detailed error text
        (the module's own answers with its reason phrase), a password that is no UTF-8 401."""
        app, zeros = self.app, "0" * 40
        quote = urllib.parse.quote
        package = os.path.join(self.demo.directory, "not-a-package.db")
        with sqlite3.connect(package) as db:
            db.execute("CREATE TABLE t (a)")
        with open(package, "rb") as f:
            sqlite_file = f.read()
        os.remove(package)
        sqlite_hash = hashlib.sha1(sqlite_file).hexdigest()
        own, engine, D = "Missing/Invalid Query String", "TODO", "Error 400 (qklib)[3.4.0.4917]: "
        password = {"x-tavrin-password": "alice-secret"}
        scheme = "/pull?db=demo&fid=1&u=alice&s="
        push = "/push?db=demo&fid=1&h="
        cases = [
            # target, headers, body, expected (status, reason, start of the body; D: the detailed error text)
            ("/pull?db=demo&db=demo", {}, None, (400, own, D + "parameter 'db' is given twice in the query string")),
            ("/pull?=1&db=demo", {}, None, (400, own, D + "invalid URL query string: =1&db=demo")),
            ("/pull?db=demo&fid=1%00", {}, None, (400, own, D + "invalid URL query string: fid=1%00")),
            ("/pull?db=demo&fid=1&u=%FF", {}, None, (400, own, D + "parameter 'u' in query string is not UTF-8 text")),
            ("/pull?db=Not_valid", {}, None, (400, own, D + "name of a dbfile must begin with a lower case letter")),
            ("/pull?db=", {}, None, (400, own, D + "name of a dbfile cannot be an empty string")),
            (scheme + quote("{not json"), password, None, (400, own, D + "invalid auth scheme string (Error 4")),
            (scheme + quote('{"scheme_type":5}'), password, None, (400, own, D + "invalid auth scheme string (Error")),
            (scheme + quote('{"scheme_type":"nosuch"}'), password, None,
             (400, own, D + "unknown auth scheme_type: nosuch")),
            (scheme + quote('{"scheme_type":"default"}'), password, None,
             (400, own, D + "No default scheme is defined for this dbfile")),
            (scheme + quote('{"scheme_type":"table"}'), password, None,
             (400, own, D + "'table' is required in auth scheme string for scheme_type 'table'")),
            (scheme + quote('{"scheme_type":"windows","domain":"corp"}'), {"x-tavrin-password": b"p\xffw"}, None,
             (401, "Unauthorized", "")),
            ("/pull?db=demo", {}, None, (400, engine, D + "parameter 'fid' in query string is required")),
            ("/pull?db=demo&fid=", {}, None, (400, engine, D + "parameter 'fid' in query string must be an integer")),
            ("/pull?db=demo&fid=99999999999999999999", {}, None,
             (400, engine, D + "parameter 'fid' in query string must be an integer")),
            ("/pull?db=demo&fid=1&first=x", {}, None, (400, engine, D + "parameter 'first' in query string must be")),
            ("/pull?db=demo&fid=1&pv=x", {}, None, (400, engine, D + "parameter 'pv' in query string must be")),
            ("/pull?db=demo&fid=1&x=0@x", {}, None, (400, engine, D + "parameter 'x' in query string must end in")),
            ("/pull?db=demo&fid=1&filter=x", {}, None, (400, engine, D + "parameter 'filter' in query string must be")),
            ("/pull?db=demo&fid=1&from=5g1x", {}, None, (400, engine, D + 'invalid baseline "from" string')),
            ("/pull?db=demo&fid=1", {"x-tavrin-filter-base": b'{"1":"\xff"}'}, None,
             (400, engine, "invalid header 'x-tavrin-filter-base' (not a JSON object)")),
            # A time of sync of the right form that is no moment SQL Server's datetime holds.
            ("/pull?db=demo&fid=1", {"x-tavrin-filter-base": '{"":"2024-02-30 07:08:09"}'}, None,
             (400, engine, "invalid time of sync in header 'x-tavrin-filter-base'")),
            ("/pull?db=demo&fid=1", {"x-tavrin-filter-base": '{"":"9999-12-31 23:59:59.999"}'}, None,
             (400, engine, "invalid time of sync in header 'x-tavrin-filter-base'")),
            ("/push?db=demo&h=" + sqlite_hash, {}, zlib.compress(sqlite_file),
             (400, engine, D + "parameter 'fid' in query string is required")),
            (push + sqlite_hash + "&filter=x", {}, zlib.compress(sqlite_file),
             (400, engine, D + "parameter 'filter' in query string must be an integer")),
            (push + zeros, {}, zlib.compress(sqlite_file), (400, engine, D + "hash doesn't match")),
            (push + zeros, {}, b"", (400, engine, D + "the push has no request body")),
            (push + zeros, {}, b"not zlib", (400, engine, D + "The pushed body is not one whole zlib stream")),
            (push + sqlite_hash, {}, zlib.compress(sqlite_file), (400, engine, D + "invalid package version: 0")),
        ]
        for target, headers, body, (status, reason, text) in cases:
            with self.subTest(target):
                got = self.request(app + target, body=body, headers=headers)
                self.assertEqual(got[:3], (status, reason, None), got)
                self.assertTrue(got[3].startswith(text.encode()), got)
                self.assertTrue(got[3].endswith(b"\0") if text else got[3] == b"", got)
        self.assertEqual(self.request(app + "/pull?db=demo&fid=1&pv=5")[0], 200)

    def test_an_untranslatable_default_is_a_warning_and_the_dbfile_is_served(self):
        self.demo.require("pull")
        facts = self.demo.facts
        self.demo.sql("CREATE TABLE dbo.priced (id int NOT NULL PRIMARY KEY, price money NULL DEFAULT ((1.23456)))")
        table_id = harness.demo.cli(self.demo.standin, "add-table", facts["data_dir"], facts["dbfile_db"],
                                    facts["dbfile"], "dbo.priced").splitlines()[0].strip()
        self.assertEqual(self.request(self.app + "/pull?db=demo&fid=9&pv=6&test=default-warning")[0], 200)
        warnings = [e for e in self.demo.events() if e["id"] == 2]
        self.assertEqual([(e["channel"], e["level"]) for e in warnings], [("Tavrin/Admin", 3)])
        self.assertIn('table [dbo].[priced] (ID %s), column "price": the default ((1.23456)) cannot be given to '
                      "clients" % table_id, warnings[0]["data"])

    def test_request_body_is_saved_logged_and_removed(self):
        body = bytes(range(256)) * 39 + b"0123456789abcdef"  # 10,000 bytes: three reads
        url = self.app + "/nopath?db=demo&case=body"
        self.assertEqual(self.request(url, body=body)[0], 404)
        self.assertEqual(self.log_rows("case=body"), [(url, 10000, 0, 404)])
        self.assert_temp_directory_empty()

    def test_settings_are_read_and_checked_on_every_request(self):
        web_config = os.path.join(self.demo.facts["webroot"], "web.config")
        with open(web_config) as f:
            original = f.read()
        a_file = os.path.join(self.demo.directory, "host.log")
        missing_dir = os.path.join(self.demo.directory, "no-such-dir")
        cases = [
            ("no temp_directory", r'temp_directory="[^"]*"', "",
             "temp_directory must be specified in the web.config file"),
            ("empty temp_directory", r'temp_directory="[^"]*"', 'temp_directory=""',
             "temp_directory must be specified in the web.config file"),
            ("missing directory", r'temp_directory="[^"]*"', 'temp_directory="%s"' % missing_dir,
             "temp_directory does not exist: " + missing_dir),
            ("a file", r'temp_directory="[^"]*"', 'temp_directory="%s"' % a_file,
             "temp_directory is not a directory: " + a_file),
            ("no odbc_connection_string", r'odbc_connection_string="[^"]*"', "",
             "odbc_connection_string must be specified in the web.config file"),
            ("no bcrypt hash at once", r'<settings ', '<settings max_bcrypt_checks="0" ',
             "max_bcrypt_checks in the web.config file must be a number above 0: 0"),
        ]
        try:
            for name, pattern, replacement, message in cases:
                with self.subTest(name):
                    harness.rewrite_config(web_config, re.sub(pattern, replacement, original))
                    # Without a query the module would answer 400, but the settings come first.
                    status, reason, _, body = self.request(self.app + "/pull")
                    self.assertEqual((status, reason), (500, "Internal Error"))
                    self.assertIn("]: %s\r\n" % message, body.decode())
        finally:
            harness.rewrite_config(web_config, original)
        self.assertEqual(self.request(self.app + "/pull")[0], 400)

    def test_client_gone_while_its_body_is_read(self):
        url = self.app + "/nopath?db=demo&case=gone"
        with socket.create_connection(("127.0.0.1", self.demo.port), timeout=30) as s:
            s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000\r\n\r\n" % url).encode())
            s.sendall(b"x" * 5000)
            time.sleep(0.3)
        self.wait_for_request_log("case=gone")
        self.assertEqual(self.log_rows("case=gone"), [])
        self.assertEqual(self.events_of("case=gone"), [])
        self.assert_temp_directory_empty()


if __name__ == "__main__":
    unittest.main()
