// Window definitions: OVER name, and the parenthesised form with a base name,
// PARTITION BY, ORDER BY, a frame and EXCLUDE.

#include "sql/parser/grammar_support.h"

namespace qv::sql {

// Both OVER w and OVER (w) put w in window.base; bare_name is set only for the form without
// parentheses, so it is what tells them apart.
ParseResult<WindowId> Parser::parse_window() {
  QV_TRY(Token t, peek());
  Window window;
  if (!t.is(Punct::LParen)) {
    QV_TRY(NameToken name, expect_name());
    window.base = name.name;
    window.span = name.span;
    window.bare_name = true;
    return ast().add_window(std::move(window));
  }
  QV_TRY(Token open, expect_punct(Punct::LParen));

  QV_TRY(Token base, peek());
  // These words open a clause and must not be swallowed as a base window name. In (ORDER BY x),
  // ORDER is left for the clause below; in (w ORDER BY x), w becomes the base first.
  const bool frame_word = base.is_keyword(Keyword::Partition) || base.is_keyword(Keyword::Order) ||
                          base.is_keyword(Keyword::Rows) || base.is_keyword(Keyword::Range) ||
                          base.is_keyword(Keyword::Groups);
  if (base.may_serve_as_name() && !frame_word) {
    QV_TRY(NameToken name, expect_name());
    window.base = name.name;
  }
  QV_TRY(bool partition, accept_keyword(Keyword::Partition));
  if (partition) {
    QV_TRY_VOID(expect_keyword(Keyword::By));
    QV_TRY(window.partition_by, grammar::expr_list(*this));
  }
  QV_TRY(bool order, accept_keyword(Keyword::Order));
  if (order) {
    QV_TRY_VOID(expect_keyword(Keyword::By));
    QV_TRY(window.order_by, parse_order_by());
  }

  // The frame is optional; without a unit keyword, the unit, start, end and exclude fields keep
  // their initial values. The token is held in `unit` because it is still tested after advance has
  // moved past it.
  QV_TRY(Token unit, peek());
  if (unit.is_keyword(Keyword::Rows) || unit.is_keyword(Keyword::Range) || unit.is_keyword(Keyword::Groups)) {
    QV_TRY_VOID(advance());
    window.unit = unit.is_keyword(Keyword::Rows)    ? FrameUnit::Rows
                  : unit.is_keyword(Keyword::Range) ? FrameUnit::Range
                                                    : FrameUnit::Groups;
    QV_TRY(bool between, accept_keyword(Keyword::Between));
    QV_TRY(FrameBound start, parse_frame_bound());
    window.start = std::move(start);
    if (between) {
      QV_TRY_VOID(expect_keyword(Keyword::And));
      QV_TRY(FrameBound end, parse_frame_bound());
      window.end = std::move(end);
    } else {
      // The short form gives only the start: ROWS 2 PRECEDING is stored like ROWS BETWEEN 2
      // PRECEDING AND CURRENT ROW.
      window.end = FrameBound{FrameBound::CurrentRow{}};
    }
    QV_TRY(bool exclude, accept_keyword(Keyword::Exclude));
    if (exclude) {
      QV_TRY(Token what, peek());
      if (what.is_keyword(Keyword::No)) {
        QV_TRY_VOID(advance());
        QV_TRY_VOID(expect_keyword(Keyword::Others));
        window.exclude = FrameExclude::NoOthers;
      } else if (what.is_keyword(Keyword::Current)) {
        QV_TRY_VOID(advance());
        QV_TRY_VOID(expect_keyword(Keyword::Row));
        window.exclude = FrameExclude::CurrentRow;
      } else if (what.is_keyword(Keyword::Group)) {
        QV_TRY_VOID(advance());
        window.exclude = FrameExclude::Group;
      } else {
        // TIES comes last as the required word, so anything other than the four choices fails
        // here.
        QV_TRY_VOID(expect_keyword(Keyword::Ties));
        window.exclude = FrameExclude::Ties;
      }
    }
  } else if (unit.is_keyword(Keyword::Exclude)) {
    // EXCLUDE is valid only after a frame, so (ORDER BY x EXCLUDE TIES) is refused at EXCLUDE.
    return unexpected({")"});
  }
  QV_TRY_VOID(expect_punct(Punct::RParen));
  window.span = grammar::through_last(*this, open.span.start);
  return ast().add_window(std::move(window));
}

// Parses one end of a frame. UNBOUNDED and CURRENT are tried before parse_expr so that they are
// not read as the start of an expression.
ParseResult<FrameBound> Parser::parse_frame_bound() {
  QV_TRY(bool unbounded, accept_keyword(Keyword::Unbounded));
  if (unbounded) {
    QV_TRY(bool preceding, accept_keyword(Keyword::Preceding));
    if (preceding) return FrameBound{FrameBound::UnboundedPreceding{}};
    QV_TRY_VOID(expect_keyword(Keyword::Following));
    return FrameBound{FrameBound::UnboundedFollowing{}};
  }
  QV_TRY(bool current, accept_keyword(Keyword::Current));
  if (current) {
    QV_TRY_VOID(expect_keyword(Keyword::Row));
    return FrameBound{FrameBound::CurrentRow{}};
  }
  // Only the expression's id is kept; its value, for example a negative count, is not examined
  // here.
  QV_TRY(ExprId expr, parse_expr());
  QV_TRY(bool preceding, accept_keyword(Keyword::Preceding));
  if (preceding) return FrameBound{FrameBound::Preceding{expr}};
  QV_TRY_VOID(expect_keyword(Keyword::Following));
  return FrameBound{FrameBound::Following{expr}};
}

}  // namespace qv::sql
