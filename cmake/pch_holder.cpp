// The precompiled header of one kind of target is made beside this empty unit.
