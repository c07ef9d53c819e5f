#!/usr/bin/python3
"""Pushes through tavrin_host right after a schema change: the first request after `add-table`
or `prepare-column` may be a push, before any pull has put the change into a generation, and
it is applied at once for clients of every package version. A client that sends its schema
with the push keeps every change through every kind of schema change: applied, or refused
until it has pulled the server's schema."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402
import harness  # noqa: E402
from tavrin_client import ProtocolError  # noqa: E402


class PushAfterSchemaChangeTest(harness.DemoTestCase):
    def change_schema(self, kind, name):
        if kind == "add-table":
            self.demo.sql("CREATE TABLE dbo.%s (id int NOT NULL PRIMARY KEY, v int NULL)\n"
                          "INSERT INTO dbo.%s (id, v) VALUES (1, 1)" % (name, name))
            self.cli("add-table", "dbo." + name)
        else:
            self.demo.sql("ALTER TABLE dbo.stock ADD %s int NULL" % name)
            self.cli("prepare-column", "dbo.stock", name)

    def cli(self, command, *args):
        facts = self.demo.facts
        demo.cli(self.demo.standin, command, facts["data_dir"], facts["dbfile_db"], facts["dbfile"], *args)

    def server_qty(self):
        return self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WH01'")[0][0]

    def test_a_client_that_sends_its_schema_keeps_its_changes(self):
        """The client changes a row, inserts one and (when a table leaves) changes a row of the
        table that leaves; then the administrator changes the schema and the client pushes with
        its schema. Changes the server can still take are applied; a table that left refuses the
        push until the client pulled, with nothing lost. The client ends as a new client."""
        self.demo.require("pull")
        self.demo.require("push")
        fid = 700
        for version in (4, 5, 6):
            for kind in ("prepare-column", "add-table", "unprepare-column", "remove-table"):
                with self.subTest(version=version, change=kind):
                    fid += 1
                    tag = "sent_%s_v%d" % (kind.replace("-", "_"), version)
                    # A column or table that is to leave comes first.
                    if kind == "unprepare-column":
                        self.change_schema("prepare-column", tag)
                    elif kind == "remove-table":
                        self.change_schema("add-table", tag)
                    client = self.demo.client(tag, fid=fid, version=version, send_schema=True)
                    self.assertEqual(client.pull().status, 200)
                    client.update("stock", client.find("stock", warehouse="WH01", sku="bolt-6"), {"qty": fid})
                    client.insert("customers", {"name": tag})
                    if kind == "remove-table":
                        client.update(tag, client.find(tag, id=1), {"v": fid})
                    pending = client.pending_changes()

                    if kind in ("prepare-column", "add-table"):
                        self.change_schema(kind, tag)
                    elif kind == "unprepare-column":
                        self.cli("unprepare-column", "dbo.stock", tag)
                    else:
                        self.cli("remove-table", "dbo." + tag)
                    pushed = client.push()
                    if kind == "remove-table":
                        self.assertEqual(pushed.status, 244)
                        self.assertIs(pushed.status_doc["push-succeeded"], False)
                        self.assertEqual(client.pending_changes(), pending)
                        self.assertNotEqual(self.server_qty(), str(fid))
                        self.assertEqual(client.pull().status, 200)
                        self.assertNotIn(tag, [info[0] for info in client.tables().values()])
                        pushed = client.push()
                    self.assertEqual((pushed.status, client.pending_changes()), (200, 0))
                    self.assertEqual(self.server_qty(), str(fid))
                    self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name = N'%s'" % tag),
                                     [["1"]])
                    self.assertIn(client.pull().status, (200, 304))
                    fresh = self.demo.client(tag + "_fresh", fid=fid + 100, version=version)
                    self.assertEqual(fresh.pull().status, 200)
                    self.assertEqual(harness.holdings(client), harness.holdings(fresh))
                    client.close()
                    fresh.close()

    def test_a_client_without_its_schema_pulls_first_after_a_column_or_table_left(self):
        """The client changes a column (or a row of a table) that the administrator then takes
        out of synchronisation, and pushes without its schema: told to pull first, with nothing
        applied and nothing lost; after the pull its other changes push."""
        self.demo.require("pull")
        self.demo.require("push")
        fid = 800
        for version in (3, 4, 5, 6):
            for kind in ("unprepare-column", "remove-table"):
                with self.subTest(version=version, change=kind):
                    fid += 1
                    tag = "unsent_%s_v%d" % (kind.replace("-", "_"), version)
                    self.change_schema("prepare-column" if kind == "unprepare-column" else "add-table", tag)
                    client = self.demo.client(tag, fid=fid, version=version)
                    self.assertEqual(client.pull().status, 200)
                    change = {"qty": fid}
                    if kind == "unprepare-column":
                        change[tag] = fid
                    else:
                        client.update(tag, client.find(tag, id=1), {"v": fid})
                    client.update("stock", client.find("stock", warehouse="WH01", sku="bolt-6"), change)
                    pending = client.pending_changes()
                    if kind == "unprepare-column":
                        self.cli("unprepare-column", "dbo.stock", tag)
                    else:
                        self.cli("remove-table", "dbo." + tag)
                    pushed = client.push()
                    self.assertEqual((pushed.status, pushed.pushed), (244, 0))
                    if version >= 4:
                        self.assertIs(pushed.status_doc["push-succeeded"], False)
                    self.assertEqual(client.pending_changes(), pending)
                    self.assertNotEqual(self.server_qty(), str(fid))
                    self.assertEqual(client.pull().status, 200)
                    self.assertEqual((client.push().status, client.pending_changes()), (200, 0))
                    self.assertEqual(self.server_qty(), str(fid))
                    client.close()

    def test_the_first_request_after_a_schema_change_is_a_push(self):
        self.demo.require("pull")
        self.demo.require("push")
        qty = 500
        for version in (3, 5, 6):
            for kind in ("add-table", "prepare-column"):
                with self.subTest(version=version, change=kind):
                    qty += 1
                    client = self.demo.client("v%d-%s" % (version, kind), fid=qty, version=version)
                    self.assertEqual(client.pull().status, 200)
                    self.change_schema(kind, "%s_v%d" % (kind.replace("-", "_"), version))
                    client.update("stock", client.find("stock", warehouse="WH01", sku="bolt-6"), {"qty": qty})
                    self.assertEqual(client.push().status, 200)
                    self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WH01'"),
                                     [[str(qty)]])
                    self.assertEqual(client.pending_changes(), 0)
                    # The client learns of the change on its next pull and pushes on.
                    self.assertIn(client.pull().status, (200, 304))
                    client.update("stock", client.find("stock", warehouse="WH02", sku="bolt-6"), {"qty": qty})
                    self.assertEqual(client.push().status, 200)
                    self.assertEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WH02'"),
                                     [[str(qty)]])

    def test_a_new_row_takes_the_default_of_a_column_synchronised_since(self):
        """Columns with defaults are left out at add-table; clients insert rows, then the
        administrator synchronises the columns and the clients push (with and without their
        schema): each new row takes SQL Server's default, as an insert without the column would,
        also beside a row brought back in the same push."""
        self.demo.require("pull")
        self.demo.require("push")
        for table, key in (("dflt", "k int NOT NULL PRIMARY KEY"), ("idflt", "k int IDENTITY(1,1) NOT NULL PRIMARY KEY")):
            self.demo.sql("CREATE TABLE dbo.%s (%s, v int NULL, c int NULL DEFAULT 5, b int NOT NULL DEFAULT 7)" % (
                table, key))
            self.cli("add-table", "dbo." + table, "k", "v")
        self.demo.sql("INSERT INTO dbo.dflt (k, v) VALUES (1, 0)\nINSERT INTO dbo.dflt (k, v) VALUES (2, 0)")
        clients = []
        for version in (3, 4, 5, 6):
            for send_schema in ((False, True) if version >= 4 else (False,)):
                tag = 10 * version + send_schema
                client = self.demo.client("defaults-%d" % tag, fid=1000 + tag, version=version,
                                          send_schema=send_schema)
                self.assertEqual(client.pull().status, 200)
                client.insert("dflt", {"k": tag, "v": tag})
                client.insert("idflt", {"v": tag})
                clients.append((tag, client))
        # A row the server deletes and a client changes comes back beside the new rows.
        clients[-1][1].update("dflt", clients[-1][1].find("dflt", k=2), {"v": 2})
        for table in ("dbo.dflt", "dbo.idflt"):
            for column in ("c", "b"):
                self.cli("prepare-column", table, column)
        self.demo.sql("UPDATE dbo.dflt SET b = 8 WHERE k = 2\nDELETE FROM dbo.dflt WHERE k = 2")
        for tag, client in clients:
            with self.subTest(client=tag):
                self.assertEqual((client.push().status, client.pending_changes()), (200, 0))
                for table in ("dflt", "idflt"):
                    self.assertEqual(self.demo.sql("SELECT c, b FROM dbo.%s WHERE v = %d" % (table, tag)), [["5", "7"]])
                client.close()
        self.assertEqual(self.demo.sql("SELECT v, b FROM dbo.dflt WHERE k = 2"), [["2", "8"]])

    def test_a_filter_base_header_that_is_no_object_is_refused(self):
        """The header is the client's input: 400 naming it, for a pull as for a push."""
        self.demo.require("pull")
        self.demo.require("push")
        client = self.demo.client("filter-base", fid=900, version=6)
        self.assertEqual(client.pull().status, 200)
        client.update("stock", client.find("stock", warehouse="WH01", sku="bolt-6"), {"qty": 900})
        for header in ("[]", '"x"', "{", "5"):
            with self.subTest(header=header):
                client.set_meta("filter_base", header)
                for method, road in (("GET", "/pull"), ("POST", "/push")):
                    answer = client.request(method, road, client.query(pv="6", **{"from": client.baseline}),
                                            b"x" if method == "POST" else b"")
                    self.assertEqual(answer.status, 400, answer.body)
                    self.assertIn(b"invalid header 'x-tavrin-filter-base' (not a JSON object)", answer.body)
        self.assertNotEqual(self.demo.sql("SELECT qty FROM dbo.stock WHERE warehouse = 'WH01'"), [["900"]])


class DroppedTableTest(harness.DemoTestCase):
    """DROP TABLE of a synchronised table on SQL Server, which nothing stops an operator from
    running: the dbfile is served on. Its clients drop the table as for a table no longer
    synchronised; a push of rows of it is the client's fault, refused with nothing applied."""

    @classmethod
    def setUpClass(cls):
        cls.demo = harness.RunningDemo(event_log=True)

    def test_a_table_dropped_on_the_server_is_dropped_by_its_clients(self):
        self.demo.require("pull")
        self.demo.require("push")
        stock = self.demo.facts["table_ids"]["dbo.stock"]
        # Pulled before the drop: the server holds the definition with the table.
        clients = {version: self.demo.client("v%d" % version, fid=version, version=version) for version in (3, 4, 5, 6)}
        for client in clients.values():
            self.assertEqual(client.pull().status, 200)
        self.demo.sql("DROP TABLE dbo.stock")
        # Version 6 first: nothing has changed since its pull, and the schema comes all the same.
        for pushed, version in enumerate((6, 3, 4, 5)):
            client = clients[version]
            with self.subTest(version=version):
                client.update("stock", client.find("stock", warehouse="WH01", sku="bolt-6"), {"qty": version})
                client.insert("customers", {"name": "after drop %d" % version})
                with self.assertRaises(ProtocolError) as refused:
                    client.push()
                self.assertEqual(refused.exception.status, 400)
                self.assertIn(("names table id '%s', which the server does not synchronise" % stock).encode(),
                              refused.exception.body)
                self.assertEqual(self.demo.sql("SELECT COUNT(*) FROM dbo.customers WHERE name LIKE N'after drop%'"),
                                 [[str(pushed)]])
                # The next pull takes the table away, its pending change with it; the rest pushes.
                self.assertEqual(client.pull().status, 200)
                self.assertNotIn("stock", [info[0] for info in client.tables().values()])
                self.assertEqual(client.push().status, 200)
                self.assertIn(client.pull().status, (200, 304))
        fresh = self.demo.client("fresh", fid=10, version=6)
        self.assertEqual(fresh.pull().status, 200)
        self.assertEqual(sorted(info[0] for info in fresh.tables().values()), ["customers", "orders"])
        self.assertEqual(len(fresh.rows("customers")), 6)
        told = [e["data"] for e in self.demo.events() if "no longer exist on SQL Server" in e["data"]]
        self.assertEqual(len(told), 1)
        self.assertIn("with object id %s no longer exist" % stock, told[0])

        # The administrator takes the dropped table out of synchronisation, by its former name
        # (another one by its object id): pulls carry the schema once more, then nothing.
        self.demo.sql("DROP TABLE dbo.orders")
        facts = self.demo.facts
        for table in ("dbo.stock", facts["table_ids"]["dbo.orders"]):
            demo.cli(self.demo.standin, "remove-table", facts["data_dir"], facts["dbfile_db"], facts["dbfile"], table)
        for version, client in sorted(clients.items()) + [(6, fresh)]:
            with self.subTest(version=version, after="remove-table"):
                self.assertEqual(client.pull().status, 200)
                self.assertEqual(sorted(info[0] for info in client.tables().values()), ["customers"])
                self.assertEqual(client.pull().status, 304)
        self.assertEqual(len([e for e in self.demo.events() if "no longer exist on SQL Server" in e["data"]]), 1)


if __name__ == "__main__":
    unittest.main()
