# Reads one JSON object from standard input and checks the member order of a
# result or error object of the main program; prints "ok" or the fault.
import json
import sys

RESULT = ["ok", "command", "columns", "rows", "row_count", "total", "more", "changes", "last_insert_rowid",
          "elapsed_ms"]
ERROR = ["ok", "command", "status", "message"]

pairs = json.loads(sys.stdin.read(), object_pairs_hook=lambda p: p)
names = [name for name, _ in pairs]
value = dict(pairs)
if value.get("ok") is True:
    if names[:len(RESULT)] != RESULT or names[-1] != "text":
        print("result members out of order:", names)
        sys.exit(0)
    if value["row_count"] != len(value["rows"]):
        print("row_count is not the number of rows")
        sys.exit(0)
    if not isinstance(value["elapsed_ms"], float):
        print("elapsed_ms is not a real")
        sys.exit(0)
elif value.get("ok") is False:
    rest = names[len(ERROR):]
    if names[:len(ERROR)] != ERROR or rest not in (["text"], ["feature", "text"], ["offset", "text"],
                                                  ["feature", "offset", "text"]):
        print("error members out of order:", names)
        sys.exit(0)
else:
    print("no ok member")
    sys.exit(0)
print("ok", value["command"])
