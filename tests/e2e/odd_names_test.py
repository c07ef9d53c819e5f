#!/usr/bin/python3
"""Names an administrator chose for synchronised tables and columns may hold any character SQL
Server allows: quotes of both kinds, a closing bracket, a blank and a semicolon. The server
quotes every one of them wherever it writes them into SQL, so clients of every version pull,
push inserts, updates and deletes, get the server's identity values, settle conflicts, receive
a column dump and push with their own schema across a schema change, all on such names."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402
import harness  # noqa: E402

PARENT = 'pa"r]e\'n t;s'
IDENTITY = 'i"d]\'x; y'
VALUE = 'v"a]l\'u e;'
LATER = 'l"a]t\'e r;'
CHILD = 'ch"i]l\'d r;n'
KEY = 'k"e]y\'s; 2'
REF = 'p"i]d\'r; f'


def bracketed(name):
    return "[" + name.replace("]", "]]") + "]"


def literal(text):
    return "N'" + text.replace("'", "''") + "'"


class OddNamesTest(harness.DemoTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        p, i, v, w = bracketed(PARENT), bracketed(IDENTITY), bracketed(VALUE), bracketed(LATER)
        c, k, r = bracketed(CHILD), bracketed(KEY), bracketed(REF)
        cls.demo.sql(
            "CREATE TABLE dbo.%s (%s int IDENTITY(1,1) NOT NULL PRIMARY KEY, %s nvarchar(20) NULL, %s int NULL)\n"
            "CREATE TABLE dbo.%s (%s nvarchar(10) NOT NULL PRIMARY KEY, %s int NULL REFERENCES dbo.%s (%s),"
            " %s int NULL)\n"
            "INSERT INTO dbo.%s (%s, %s) VALUES (N'one', 11)\n"
            "INSERT INTO dbo.%s (%s, %s, %s) VALUES (N'a', 1, 5)\n"
            % (p, i, v, w, c, k, r, p, i, v, p, v, w, c, k, r, v))
        # The later column stays out until a test takes it into synchronisation.
        cls.parent_id = cls.cli("add-table", "dbo." + PARENT, IDENTITY, VALUE).strip()
        cls.cli("add-table", "dbo." + CHILD)
        cls.clients = 0

    @classmethod
    def cli(cls, command, *args):
        facts = cls.demo.facts
        return demo.cli(cls.demo.standin, command, facts["data_dir"], facts["dbfile_db"], facts["dbfile"], *args)

    def client(self, version, **options):
        type(self).clients += 1
        return self.demo.client("c%d" % self.clients, fid=self.clients, version=version, **options)

    def child_rows(self):
        return self.demo.sql("SELECT %s, %s, %s FROM dbo.%s ORDER BY %s" % (
            bracketed(KEY), bracketed(REF), bracketed(VALUE), bracketed(CHILD), bracketed(KEY)))

    def parent_value(self, identity):
        return self.demo.sql("SELECT %s FROM dbo.%s WHERE %s = %d" % (
            bracketed(VALUE), bracketed(PARENT), bracketed(IDENTITY), identity))

    def assert_holds_as_fresh_client(self, client):
        fresh = self.client(client.version)
        self.assertEqual(fresh.pull().status, 200)
        self.assertIn(client.pull().status, (200, 304))
        self.assertEqual(harness.holdings(client), harness.holdings(fresh))

    def test_pull_push_identities_conflicts_and_deletes(self):
        self.demo.require("pull")
        self.demo.require("push")
        for version in (3, 4, 5, 6):
            with self.subTest(version=version):
                a, b = self.client(version), self.client(version)
                self.assertEqual((a.pull().status, b.pull().status), (200, 200))
                # A new parent under a temporary key and a child that refers to it.
                parent = a.insert(PARENT, {VALUE: "new%d" % version})
                temporary = [row[IDENTITY] for row in a.rows(PARENT) if row["z_rid"] == parent][0]
                a.insert(CHILD, {KEY: "n%d" % version, REF: temporary, VALUE: version})
                self.assertEqual(a.push().status, 200)
                identity = [row[IDENTITY] for row in a.rows(PARENT) if row["z_rid"] == parent][0]
                self.assertEqual(self.parent_value(identity), [["new%d" % version]])
                self.assertIn(["n%d" % version, str(identity), str(version)], self.child_rows())
                # Both change one row: the later push wins the column.
                a.update(CHILD, a.find(CHILD, **{KEY: "a"}), {VALUE: 1000 + version})
                b.update(CHILD, b.find(CHILD, **{KEY: "a"}), {VALUE: 2000 + version})
                self.assertEqual((a.push().status, b.push().status), (200, 200))
                self.assertIn(["a", "1", str(2000 + version)], self.child_rows())
                a.delete(CHILD, a.find(CHILD, **{KEY: "n%d" % version}))
                self.assertEqual(a.push().status, 200)
                self.assertNotIn("n%d" % version, [row[0] for row in self.child_rows()])
                self.assert_holds_as_fresh_client(a)

    def test_column_dumps_and_schema_changes(self):
        """A column taken into synchronisation reaches every client (a column dump), also one
        whose filter excluded it; clients that send their schema push across the change."""
        self.demo.require("pull")
        self.demo.require("push")
        columns = dict(self.demo.sql("SELECT name, column_id FROM sys.columns WHERE object_id = %s" %
                                     self.parent_id))
        clients = {version: self.client(version, send_schema=version >= 4) for version in (3, 4, 5, 6)}
        for version, client in clients.items():
            self.assertEqual(client.pull().status, 200)
            client.update(PARENT, client.find(PARENT, **{IDENTITY: 1}), {VALUE: "before%d" % version})
        self.cli("prepare-column", "dbo." + PARENT, LATER)
        for version, client in clients.items():
            with self.subTest(version=version, road="prepare-column"):
                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.parent_value(1), [["before%d" % version]])
                self.assertEqual([row[LATER] for row in client.rows(PARENT) if row[IDENTITY] == 1], [11])

        # A filter that leaves the column out, on a where clause over the odd names, then one
        # that gives it back.
        where = "%s IS NOT NULL AND %s <> %s" % (bracketed(VALUE), bracketed(VALUE), literal("never'"))
        narrow = {"tbls": {self.parent_id: {"where": where, "cols": {columns[LATER]: {"exclude": True,
                                                                                      "defval": "5"}}}}}
        self.cli("add-filter", 5, json.dumps(narrow))
        self.cli("add-filter", 6, json.dumps({"tbls": {self.parent_id: {"where": where}}}))
        self.cli("assign-filter", "", "anyone", 5, 1)
        filtered = {version: self.client(version) for version in (3, 5, 6)}
        try:
            for version, client in filtered.items():
                with self.subTest(version=version, road="filter"):
                    self.assertEqual(client.pull().status, 200)
                    self.assertNotIn(LATER, client.rows(PARENT)[0])
                    client.insert(PARENT, {VALUE: "filtered%d" % version})
                    self.assertEqual(client.push().status, 200)
                    self.assertEqual(self.demo.sql("SELECT %s FROM dbo.%s WHERE %s = %s" % (
                        bracketed(LATER), bracketed(PARENT), bracketed(VALUE), literal("filtered%d" % version))),
                        [["5"]])
            self.demo.sql("UPDATE tavrin.[demo$t$uf] SET filter = 6 WHERE who = 'anyone'")
            for version, client in filtered.items():
                with self.subTest(version=version, road="column dump"):
                    self.assertEqual(client.pull().status, 200)
                    self.assertEqual([row[LATER] for row in client.rows(PARENT) if row[IDENTITY] == 1], [11])
        finally:
            self.demo.sql("DELETE FROM tavrin.[demo$t$uf] WHERE who = 'anyone'")

        # The column leaves again; clients that still hold it push with their schema.
        for version in (4, 5, 6):
            clients[version].update(PARENT, clients[version].find(PARENT, **{IDENTITY: 1}),
                                    {VALUE: "after%d" % version, LATER: version})
        self.cli("unprepare-column", "dbo." + PARENT, LATER)
        for version in (4, 5, 6):
            with self.subTest(version=version, road="unprepare-column"):
                self.assertEqual(clients[version].push().status, 200)
                self.assertEqual(self.parent_value(1), [["after%d" % version]])
                self.assert_holds_as_fresh_client(clients[version])


if __name__ == "__main__":
    unittest.main()
