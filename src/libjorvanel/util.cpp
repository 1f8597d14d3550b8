// util unit
