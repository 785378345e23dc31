"""The forms of the script language that nest, for scripts that are costly to parse (the workflow
tool's tests and bench/js/parse.py)."""

# (opening, innermost, closing) of each form.
FORMS = {
    "template": ("`${", "1", "}`"),
    "template in an expression": ("`a${'b' + ", "1", "}`"),
    "object": ("{k: ", "1", "}"),
    "array": ("[", "1", "]"),
    "call": ("f(", "1", ")"),
    "parentheses": ("(", "1", ")"),
    "arrow function": ("(k) => ", "1", ""),
    "function": ("function (k) { return ", "1", " }"),
    "regular expression class": ("[", "a", "]"),  # the language has no regular expressions: "/" divides
}


def nested(form, depth):
    """The form nested `depth` times."""
    opening, innermost, closing = FORMS[form]
    text = opening * depth + innermost + closing * depth
    return "/" + text + "/" if form == "regular expression class" else text


def deepest(form, size):
    """The form nested as deep as fits in about `size` bytes."""
    opening, innermost, closing = FORMS[form]
    return nested(form, max(1, (size - len(innermost)) // (len(opening) + len(closing))))
