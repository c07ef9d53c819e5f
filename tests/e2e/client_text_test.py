#!/usr/bin/python3
"""What a client writes is data, never SQL: column names in the schema a client sends with its
push that would close their quotes and run statements of their own (attach an SQLite file the
server can open, write into it, read it into a pushed value) are refused as a malformed package,
for clients of every version that sends a schema and for a client that may only pull; the file
and the host tables stay as they were, and the client's own push goes through once its schema
is its own again."""
import hashlib
import json
import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402
import harness  # noqa: E402
from tavrin_client import ProtocolError  # noqa: E402

SECRET = "kept in another file"


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class HostileSchemaTestCase(harness.DemoTestCase):
    def setUp(self):
        # Any SQLite file the server process could open.
        self.target = os.path.join(self.demo.directory, "elsewhere.sqlite")
        if not os.path.exists(self.target):
            db = sqlite3.connect(self.target)
            db.execute("CREATE TABLE secrets (v TEXT)")
            db.execute("INSERT INTO secrets VALUES (?)", (SECRET,))
            db.commit()
            db.close()
        self.digest = file_digest(self.target)

    def payloads(self, value):
        """(what, table, column, client's change, name given to the column): names that end the
        select item of the rebuilt row table and run statements of their own after it. The
        change writes value (a decimal as the package carries it: scaled by its scale)."""
        ids = self.demo.facts["table_ids"]
        stock, customers = ids["dbo.stock"], ids["dbo.customers"]
        tail = "; BEGIN; --"
        return [
            ("write into another file", "stock", "qty", {"qty": value},
             'qty" "qty" FROM "old_p$u$%s" u; COMMIT; ATTACH DATABASE \'%s\' AS pw; '
             'CREATE TABLE pw.pwned AS SELECT 1 AS x%s' % (stock, self.target, tail)),
            ("read another file into a pushed value", "customers", "active", {"balance": value * 100},
             'active" "active" FROM "old_p$u$%s" u; COMMIT; ATTACH DATABASE \'%s\' AS pw; '
             'UPDATE "p$u$%s" SET "name" = (SELECT group_concat(v) FROM pw.secrets); DETACH DATABASE pw%s'
             % (customers, self.target, customers, tail)),
        ]

    def server_rows(self):
        return (self.demo.sql("SELECT name, balance FROM dbo.customers ORDER BY id"),
                self.demo.sql("SELECT warehouse, qty FROM dbo.stock ORDER BY warehouse"))

    def poison(self, client, table, column, name):
        """The client's schema (which its push carries) names the column so."""
        schema = json.loads(client.meta("schema"))
        tbl_id, _ = client.table_by_name(table)
        cols = next(t for key, t in schema["tbls"].items() if key.lower() == tbl_id)["cols"]
        next(c for c in cols.values() if c["name"] == column)["name"] = name
        honest = client.meta("schema")
        client.set_meta("schema", json.dumps(schema))
        return honest

    def assert_refused(self, client, table, column, change, name):
        rid = client.rows(table)[0]["z_rid"]
        client.update(table, rid, change)
        before = self.server_rows()
        honest = self.poison(client, table, column, name)
        with self.assertRaises(ProtocolError) as refused:
            client.push()
        self.assertEqual(refused.exception.status, 400, refused.exception.body[:400])
        self.assertIn(b"Invalid package. The client's schema names the column", refused.exception.body)
        self.assertEqual(file_digest(self.target), self.digest)
        self.assertEqual(self.server_rows(), before)
        self.assertNotIn(SECRET, json.dumps(self.server_rows()))
        client.set_meta("schema", honest)
        return before

    def each_refused_attack(self, first_fid, then):
        """For versions 5 and 6 and every payload, a new client's hostile push is refused; then
        then(client, host rows before) goes on with the client, its own schema back in place."""
        fid = first_fid
        for version in (5, 6):
            for what, table, column, change, name in self.payloads(fid + 1):
                with self.subTest(version=version, attack=what):
                    fid += 1
                    client = self.demo.client("v%d-%d" % (version, fid), fid=fid, version=version, send_schema=True)
                    self.assertEqual(client.pull().status, 200)
                    then(client, self.assert_refused(client, table, column, change, name))
                    client.close()


class HostileSchemaTest(HostileSchemaTestCase):
    def test_names_that_would_run_statements_are_refused(self):
        self.demo.require("pull")
        self.demo.require("push")

        def own_push_applies(client, before):
            self.assertEqual(client.push().status, 200)
            self.assertNotEqual(self.server_rows(), before)
            self.assertNotIn(SECRET, json.dumps(self.server_rows()))

        self.each_refused_attack(100, own_push_applies)


class PullOnlyHostileSchemaTest(HostileSchemaTestCase):
    """A client the access list lets only pull: the same names are refused as malformed, and its
    own push is refused for its permission."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        facts = cls.demo.facts
        cls.demo.sql("DELETE FROM tavrin.[%s$t$a] WHERE who = N'anyone'" % facts["dbfile"])
        demo.cli(cls.demo.standin, "add-acl", facts["data_dir"], facts["dbfile_db"], facts["dbfile"], "", "anyone",
                 "*", "pull", "allow")

    def test_a_client_that_may_only_pull_is_refused_before_anything_runs(self):
        self.demo.require("pull")
        self.demo.require("push")

        def own_push_is_not_allowed(client, before):
            with self.assertRaises(ProtocolError) as refused:
                client.push()
            self.assertEqual(refused.exception.status, 403)
            self.assertEqual(self.server_rows(), before)

        self.each_refused_attack(200, own_push_is_not_allowed)


if __name__ == "__main__":
    unittest.main()
