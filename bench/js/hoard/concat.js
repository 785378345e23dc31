let a = ["z"]; while (true) { a = a.concat(a); }
