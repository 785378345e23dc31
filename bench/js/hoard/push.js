let a = []; let s = "z".repeat(1048576); while (true) { a = a.push(s + a.length); }
