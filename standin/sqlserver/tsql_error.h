// The error a T-SQL statement fails with: SQL Server's native number,
// SQLSTATE and message, plus the records that follow it (the usual
// "The statement has been terminated." after a constraint violation).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace sqlserver_standin {

struct DiagRecord {
    std::string sqlstate;
    int native = 0;
    std::string message;
    int severity = 16;
    int state = 1;
};

class TsqlError : public std::runtime_error {
public:
    TsqlError(int native, std::string sqlstate, const std::string& message, int severity = 16,
              int state = 1)
        : std::runtime_error(message) {
        records.push_back({std::move(sqlstate), native, message, severity, state});
    }
    int native() const { return records.front().native; }
    void add_terminated() { records.push_back({"01000", 3621, "The statement has been terminated.", 0, 0}); }

    std::vector<DiagRecord> records;
};

// 102: anything outside the dialect the stand-in understands.
inline TsqlError syntax_error(const std::string& near) {
    return TsqlError(102, "42000", "Incorrect syntax near '" + near + "'.", 15);
}

// 50000: what the stand-in reads but cannot run.
inline TsqlError not_run_here(const std::string& why) {
    return TsqlError(50000, "42000", "The statement could not be run by the SQL Server stand-in: " + why);
}

// 8003: more parameters in one request than SQL Server's 2,100.
constexpr int kMaxRequestParameters = 2100;
inline TsqlError undeclared_variable(const std::string& name) {
    return TsqlError(137, "42000", "Must declare the scalar variable \"" + name + "\".", 15);
}

inline TsqlError too_many_parameters() {
    return TsqlError(8003, "42000",
                     "The incoming request has too many parameters. The server supports a maximum of 2100 parameters. "
                     "Reduce the number of parameters and resend the request.");
}

// 1014: a TOP of a negative or NULL number of rows.
inline TsqlError invalid_top() { return TsqlError(1014, "42000", "A TOP or FETCH clause contains an invalid value.", 15); }
// 10742 and 10744: an OFFSET below zero, a FETCH of no rows.
inline TsqlError negative_offset() {
    return TsqlError(10742, "42000", "The offset specified in a OFFSET clause may not be negative.", 15);
}
inline TsqlError no_rows_to_fetch() {
    return TsqlError(10744, "42000", "The number of rows provided for a FETCH clause must be greater then zero.", 15);
}

}  // namespace sqlserver_standin
