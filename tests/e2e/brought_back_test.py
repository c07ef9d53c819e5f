#!/usr/bin/python3
"""A client changes a row that SQL Server has deleted meanwhile, and its push brings the row back.
When the deleted version was recorded before a column was synchronised (or the column is not
synchronised at all), the history holds no value of it: the column takes SQL Server's default,
as an INSERT without it would, for clients of every version, with or without their schema. A
NOT NULL column without a default cannot take the row: the push is refused as a constraint
failure (406 with protocol code 2760), never answered 500, and the client keeps its change."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import demo  # noqa: E402
import harness  # noqa: E402
from tavrin_client import ProtocolError  # noqa: E402

ROWS = 12


class BroughtBackTest(harness.DemoTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.demo.sql(
            "CREATE TABLE dbo.later (id int NOT NULL PRIMARY KEY, v int NULL, b int NOT NULL DEFAULT 7,"
            " c int NULL DEFAULT 5, n int NOT NULL DEFAULT 0)\n"
            "CREATE TABLE dbo.strict (id int NOT NULL PRIMARY KEY, v int NULL, m int NOT NULL)\n" +
            "".join("INSERT INTO dbo.later (id, v, b, c, n) VALUES (%d, 0, 70, 50, 1)\n"
                    "INSERT INTO dbo.strict (id, v, m) VALUES (%d, 0, 9)\n" % (i, i) for i in range(1, ROWS + 1)))
        # n is never synchronised; b and c, and m, only after the clients' pulls.
        cls.cli("add-table", "dbo.later", "id", "v")
        cls.cli("add-table", "dbo.strict", "id", "v")

    @classmethod
    def cli(cls, command, *args):
        facts = cls.demo.facts
        return demo.cli(cls.demo.standin, command, facts["data_dir"], facts["dbfile_db"], facts["dbfile"], *args)

    def row(self, table, key):
        return self.demo.sql("SELECT * FROM dbo.%s WHERE id = %d" % (table, key))

    def test_a_row_brought_back_takes_the_defaults_of_columns_its_history_lacks(self):
        self.demo.require("pull")
        self.demo.require("push")
        roads = [(3, False), (4, False), (4, True), (5, False), (5, True), (6, False), (6, True)]
        clients = []
        for number, (version, schema) in enumerate(roads, start=1):
            client = self.demo.client("c%d" % number, fid=number, version=version, send_schema=schema)
            self.assertEqual(client.pull().status, 200)
            clients.append((number, client))
        strict = self.demo.client("strict", fid=50)
        self.assertEqual(strict.pull().status, 200)
        # Rows 1 to 7 go before b and c are synchronised, row 11 after: its history holds them.
        self.demo.sql("DELETE FROM dbo.later WHERE id <= %d\nDELETE FROM dbo.strict WHERE id = 1" % len(roads))
        self.cli("prepare-column", "dbo.later", "b")
        self.cli("prepare-column", "dbo.later", "c")
        self.cli("prepare-column", "dbo.strict", "m")
        self.demo.sql("DELETE FROM dbo.later WHERE id = 11")
        last = clients[-1][1]
        last.update("later", last.find("later", id=11), {"v": 111})
        for number, client in clients:
            with self.subTest(version=client.version, schema=client.send_schema):
                client.update("later", client.find("later", id=number), {"v": 100 + number})
                self.assertEqual(client.push().status, 200)
                self.assertEqual(self.row("later", number), [[str(number), str(100 + number), "7", "5", "0"]])
        self.assertEqual(self.row("later", 11), [["11", "111", "70", "50", "0"]])

        # m has no default: the row cannot come back.
        strict.update("strict", strict.find("strict", id=1), {"v": 5})
        with self.assertRaises(ProtocolError) as refused:
            strict.push()
        self.assertEqual((refused.exception.status, refused.exception.code), (406, "2760"))
        self.assertIn(b"'m'", refused.exception.body)
        self.assertEqual(strict.pending_changes(), 1)
        self.assertEqual(self.row("strict", 1), [])


if __name__ == "__main__":
    unittest.main()
