/* Quoted names and literal bodies for SQL texts. */
#include "common/tav_sql_quote.h"

#include <string.h>

// Appends each run up to and including a quote, then the quote again, so a'b with ' gives a''b;
// the tail after the last quote comes last.
void tav_sql__append_doubled(QK_context *ctx, QK_string *pStr, const char *szText, char quote) {
  const char *p = szText;
  QK_ARG_NOT_NULL(ctx, pStr);
  QK_ARG_NOT_NULL(ctx, szText);
  for (;;) {
    const char *q = strchr(p, quote);
    if (q == NULL) break;
    // Length q - p + 1 takes in the found quote; the next line adds its double.
    QK_TRY(ctx, QK_string__append__buflen(ctx, pStr, p, (QK_uint32)(q - p + 1)));
    QK_TRY(ctx, QK_string__append__buflen(ctx, pStr, &quote, 1));
    p = q + 1;
  }
  QK_TRY(ctx, QK_string__append__sz(ctx, pStr, p));
done:;
}

/* Appends the name between the two quote characters, doubling the closing one inside. */
static void append_enclosed(QK_context *ctx, QK_string *pStr, const char *szName, char open, char close) {
  // Checked first, since the opening character would otherwise be written before a NULL name is
  // refused.
  QK_ARG_NOT_NULL(ctx, szName);
  QK_TRY(ctx, QK_string__append__buflen(ctx, pStr, &open, 1));
  QK_TRY(ctx, tav_sql__append_doubled(ctx, pStr, szName, close));
  QK_TRY(ctx, QK_string__append__buflen(ctx, pStr, &close, 1));
done:;
}

void tav_sql__append_quoted_name(QK_context *ctx, QK_string *pStr, const char *szName) {
  QK_TRY(ctx, append_enclosed(ctx, pStr, szName, '"', '"'));
done:;
}

void tav_sql__append_bracketed_name(QK_context *ctx, QK_string *pStr, const char *szName) {
  // Only ] is doubled, so a]b becomes [a]]b].
  QK_TRY(ctx, append_enclosed(ctx, pStr, szName, '[', ']'));
done:;
}

void tav_sql__append_literal_body(QK_context *ctx, QK_string *pStr, const char *szText) {
  QK_TRY(ctx, tav_sql__append_doubled(ctx, pStr, szText, '\''));
done:;
}
