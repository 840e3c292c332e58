#!/usr/bin/env python3
"""Turn one standard table kept as JSON data into a C++ header of const arrays.

The JSON files hold numbers only, under "values" (a list, nested list or dict of lists) and
sometimes further numeric fields. Each numeric field becomes an array named after the file stem:
  values           -> <stem>
  values.<key>     -> <stem>_<key>
  <field>          -> <stem>_<field>        (likewise for dicts inside it)
Rectangular nested lists keep their dimensions; ragged lists are flattened into <name>_flat with
<name>_offsets (row r spans offsets[r] .. offsets[r+1]). Integers take the smallest of int32/int64,
anything with a fraction becomes double.
"""
import argparse
import json
import os
import re
import sys

META = {"name", "standard", "shape", "element", "layout", "conversion"}


def ident(s):
    s = re.sub(r"[^0-9A-Za-z_]", "_", str(s))
    return s if not s[0].isdigit() else "k" + s


def is_num(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def numeric_tree(v):
    if is_num(v):
        return True
    if isinstance(v, list):
        return all(numeric_tree(x) for x in v)
    if isinstance(v, dict):
        return all(numeric_tree(x) for x in v.values())
    return False


def shape_of(v):
    if not isinstance(v, list):
        return []
    if not v:
        return [0]
    subs = [shape_of(x) for x in v]
    if all(s == subs[0] for s in subs) and all(isinstance(x, list) == isinstance(v[0], list) for x in v):
        return [len(v)] + subs[0]
    return None  # ragged


def flatten(v):
    if isinstance(v, list):
        out = []
        for x in v:
            out.extend(flatten(x))
        return out
    return [v]


def ctype(vals):
    if all(isinstance(x, int) for x in vals):
        lo, hi = (min(vals), max(vals)) if vals else (0, 0)
        return "std::int32_t" if -2**31 <= lo and hi < 2**31 else "std::int64_t"
    return "double"


def fmt(x, t):
    if t == "double":
        r = repr(float(x))
        return r
    return str(int(x)) + ("LL" if t == "std::int64_t" else "")


def body(vals, t, per_line=8):
    items = [fmt(x, t) for x in vals]
    lines = [", ".join(items[i:i + per_line]) for i in range(0, len(items), per_line)]
    return "{\n    " + ",\n    ".join(lines) + "\n}"


def nested_body(v, t, depth=1):
    """Braces per dimension, so compilers that check initialiser nesting (-Wmissing-braces)
    accept multi-dimensional tables."""
    if not isinstance(v[0], list):
        return body(v, t)
    pad = "    " * depth
    inner = [nested_body(x, t, depth + 1).replace("\n", "\n" + pad) for x in v]
    return "{\n" + pad + (",\n" + pad).join(inner) + "\n}"


def emit(name, v, out):
    if isinstance(v, dict):
        for k, x in v.items():
            emit(name + "_" + ident(k), x, out)
        return
    if is_num(v):
        t = ctype([v])
        out.append(f"inline constexpr {t} {name} = {fmt(v, t)};")
        return
    shp = shape_of(v)
    if shp is not None:
        vals = flatten(v)
        t = ctype(vals)
        dims = "".join(f"[{d}]" for d in shp)
        if shp == [0]:
            out.append(f"inline constexpr {t} {name}[1] = {{}};  // empty table")
            return
        out.append(f"inline constexpr {t} {name}{dims} = {nested_body(v, t)};")
        return
    # ragged
    rows = [flatten(x) for x in v]
    vals = [y for r in rows for y in r]
    t = ctype(vals)
    offs = [0]
    for r in rows:
        offs.append(offs[-1] + len(r))
    out.append(f"inline constexpr {t} {name}_flat[{max(len(vals), 1)}] = {body(vals, t)};")
    out.append(f"inline constexpr std::int32_t {name}_offsets[{len(offs)}] = {body(offs, 'std::int32_t')};")


def generate(namespace, json_path, out_path):
    with open(json_path, encoding="utf-8") as f:
        d = json.load(f)
    stem = ident(os.path.splitext(os.path.basename(json_path))[0])
    out = []
    for key, v in d.items():
        if key in META or not numeric_tree(v):
            continue
        emit(stem if key == "values" else stem + "_" + ident(key), v, out)
    if not out:
        sys.exit(f"gen_table: no numeric data in {json_path}")
    os.makedirs(os.path.dirname(os.path.abspath(out_path)), exist_ok=True)
    text = ["// Generated from " + os.path.basename(json_path) + " by tools/gen_table.py. Do not edit.",
            "// " + str(d.get("name", "")), "// Layout: " + str(d.get("layout", "")),
            "#pragma once", "#include <cstdint>", "", f"namespace {namespace} {{", ""]
    text += [s + "\n" for s in out]
    text += [f"}}  // namespace {namespace}", ""]
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(text))
    os.replace(tmp, out_path)


def main():
    # Several tables in one run (one --out per JSON file, in order): the build starts the
    # interpreter once per group of tables instead of once per table.
    ap = argparse.ArgumentParser()
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--out", required=True, action="append")
    ap.add_argument("json", nargs="+")
    a = ap.parse_args()
    if len(a.out) != len(a.json):
        sys.exit(f"gen_table: {len(a.json)} JSON files but {len(a.out)} --out")
    for json_path, out_path in zip(a.json, a.out):
        generate(a.namespace, json_path, out_path)


if __name__ == "__main__":
    main()
