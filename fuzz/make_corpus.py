#!/usr/bin/env python3
"""Writes the seed corpus of the mesh fuzz target into fuzz/corpus/.

Run from the repository root: python3 fuzz/make_corpus.py. The seeds are the
first facets of the example meshes and hand-made malformed files; each is a
few hundred bytes, so the fuzzer starts from every shape of line the reader
has to cope with.
"""
import os

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def facet(n, v1, v2, v3, nl="\n", ind=("", "  ", "    ")):
    f = lambda t: " ".join(str(x) for x in t)
    return (f"{ind[0]}facet normal {f(n)}{nl}{ind[1]}outer loop{nl}"
            f"{ind[2]}vertex {f(v1)}{nl}{ind[2]}vertex {f(v2)}{nl}{ind[2]}vertex {f(v3)}{nl}"
            f"{ind[1]}endloop{nl}{ind[0]}endfacet{nl}")


def solid(facets, nl="\n", end=True):
    return "solid seed" + nl + "".join(facets) + ("endsolid seed" + nl if end else "")


def first_facets(path, n):
    with open(path, "rb") as fh:
        lines = fh.read().split(b"\n")
    return b"\n".join(lines[: 1 + 7 * n]) + b"\nendsolid zarn\n"


TRI = ((0, 0, 1), (0, 0, 0), (1, 0, 0), (0, 1, 0))
seeds = {}
for name, n in (("cube", 4), ("satellite", 3), ("sphere", 6)):
    seeds[f"example_{name}"] = first_facets(os.path.join("inst", "extdata", name + ".stl"), n)

one = facet(*TRI)
seeds["one_facet"] = solid([one])
seeds["one_facet_no_final_lf"] = solid([one]).rstrip("\n")
seeds["two_facets_crossing_cells"] = solid([facet((0, 0, 1), (0, 0, 0), (1, 0, 0), (1, 1, 0)),
                                            facet((1, 0, 0), (0, 0, 0), (0, 1, 1), (0, 0, 1))])
seeds["truncated_group"] = solid([one, one[: one.index("vertex 1")]], end=False) + "\n" * 8
seeds["missing_field"] = solid([facet((0, 0, 1), (0, 0, 0), (1, 0), (0, 1, 0))])
seeds["empty_line_in_group"] = solid([one.replace("  outer loop\n", "\n")])
seeds["extra_trailing_lines"] = solid([one]) + "\n" * 7
seeds["nan_inf"] = solid([facet(("nan", 0, 1), (0, "nan", 0), ("inf", 0, 0), (0, "-inf", 0))])
seeds["huge"] = solid([facet((0, 0, 1), (-1e308, -1e308, 0), (1e308, 0, 1e308), (0, 1e308, -1e308))])
seeds["tiny"] = solid([facet((0, 0, 1), (0, 0, 0), (1e-308, 0, 0), (0, 1e-308, 4.9e-324))])
seeds["mixed_scale"] = solid([facet((0, 0, 1), (0, 0, 0), (1e-300, 0, 0), (0, 1, 0)),
                              facet((0, 0, 1), (0, 0, 0), (1e300, 0, 0), (0, 1e300, 1))])
seeds["far_away"] = solid([facet((0, 0, 1), (5e6, 5e6, 5e6), (5e6 + 1, 5e6, 5e6), (5e6, 5e6 + 1, 5e6 + 1))])
seeds["flat_z"] = solid([facet((0, 0, 1), (0, 0, 0), (1, 0, 0), (0, 1, 0)),
                         facet((0, 0, 1), (1, 1, 0), (0, 1, 0), (1, 0, 0))])
seeds["degenerate"] = solid([facet((0, 0, 0), (1, 1, 1), (1, 1, 1), (1, 1, 1))])
seeds["crlf"] = solid([one.replace("\n", "\r\n")], nl="\r\n")
seeds["tabs"] = solid([facet((0, 0, 1), (0, 0, 0), (1, 0, 0), (0, 1, 0), ind=("\t", "\t\t", "\t\t\t"))])
seeds["tab_then_space"] = solid([facet((0, 0, 1), (0, 0, 0), (1, 0, 0), (0, 1, 0), ind=("\t ", "\t ", "\t "))])
long_field = "vertex " + "0" * 1016 + "1 0 0\n"   # the 1,023-byte piece ends inside a number
seeds["line_1024_boundary"] = ("solid seed\nfacet normal 0 0 1\nouter loop\n" + long_field +
                               "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n")
seeds["line_1023_exact"] = ("solid seed\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0" +
                            " " * (1022 - len("vertex 0 0 0")) + "\n" +
                            "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid\n")
seeds["long_header"] = "solid " + "x" * 2100 + "\n" + one + "endsolid\n"
seeds["binary"] = bytes(range(256)) * 2 + b"\n" * 9
seeds["binary_stl_header"] = b"solid binary" + b"\0" * 68 + (1).to_bytes(4, "little") + bytes(50)
seeds["nul_in_line"] = solid([one.replace("vertex 1 0 0", "vertex 1\0 0 0")])
seeds["empty"] = ""
seeds["only_header"] = "solid seed\n"
seeds["only_line_feeds"] = "\n" * 30
seeds["numbers_forms"] = solid([facet(("+1e0", "-.5", "0x1p3"), ("1e", "1e+", "--1"),
                                      (".e1", "1.5e-3", "0X10"), ("1,5", "infinity", "NAN(123)"))])
seeds["many_spaces"] = solid([one.replace(" ", "     ")])
seeds["crowded_cell"] = solid([facet((0, 0, 1), (0, 0, 0), (1e-3, 0, 0), (0, 1e-3, 0))] * 40 +
                              [facet((0, 0, 1), (-1, -1, -1), (1, -1, -1), (-1, 1, 1))])

os.makedirs(OUT, exist_ok=True)
for name, text in seeds.items():
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    with open(os.path.join(OUT, name), "wb") as fh:
        fh.write(data)
print(f"{len(seeds)} seeds in {OUT}")
