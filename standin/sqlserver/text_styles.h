// The texts SQL Server makes of dates and times, floating-point numbers and money: CONVERT's
// styles, and the default one every CAST and implicit conversion to a character type takes.
#pragma once

#include <string>

#include "tsql_types.h"
#include "tsql_values.h"

namespace sqlserver_standin {

// Whether a value of `t` becomes a text by a style, not as the stand-in holds it.
bool has_text_styles(const TsqlType& t);
// The style a conversion without one takes: 121's ISO forms for date, time and datetime2, else 0.
int default_text_style(const TsqlType& t);
// The text CONVERT(varchar, v, style) makes of `v`, a value of type `from`. Throws 281 for a
// style the type does not know.
std::string styled_text(const Value& v, const TsqlType& from, int64_t style);

}  // namespace sqlserver_standin
