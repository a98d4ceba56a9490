# Translation of the window's texts.
#
# The generated window script sets $script:catalog ahead of this text: the parsed catalogue with
# "languages" (the nine codes, in column order), "names" (what the language chooser shows) and
# "messages" (key -> one text per language). Every key is a text as the window, a worker or the
# service writes it, mostly Chinese. The window script that follows calls these functions.
# Written for Windows PowerShell 5.1 and PowerShell 7 alike.

$script:language = 'en'
$script:languagePreference = 'auto'
$script:languagePath = $null
# Set while code refills the language chooser, so that its selection handler ignores the change.
$script:languageUpdating = $false

# The rows by key (the parsed object's own property lookup ignores case; keys must match exactly),
# and the keys that Translate-Message looks for inside longer texts: those with a CJK ideograph
# (U+3400 to U+9FFF), longest first, so that a key is replaced before the shorter keys inside it.
# Built once here; loops rather than pipelines keep the window's start quick.
$script:translationTable = [System.Collections.Generic.Dictionary[string, object]]::new([System.StringComparer]::Ordinal)
$script:translationKeys = & {
    $ideograph = [regex]'[\u3400-\u9FFF]'
    $keys = New-Object 'System.Collections.Generic.List[string]'
    foreach ($row in $script:catalog.messages.PSObject.Properties) {
        $script:translationTable[$row.Name] = @($row.Value)
        if ($ideograph.IsMatch($row.Name)) { $keys.Add($row.Name) }
    }
    $sorted = $keys.ToArray()
    $order = New-Object 'int[]' $sorted.Length
    for ($i = 0; $i -lt $sorted.Length; $i++) { $order[$i] = -$sorted[$i].Length }
    [System.Array]::Sort($order, $sorted)
    , $sorted
}

# A culture name ("zh-TW", "ZH_hans", "") to a catalogue language: the part before the first
# "-" or "_", lower-cased without regard to culture; English when there is no such column.
function Resolve-Language {
    param([string]$Value)
    $code = $Value.ToLowerInvariant().Split([char[]]@('-', '_'))[0]
    if ($script:catalog.languages -ccontains $code) { return $code }
    return 'en'
}

# The text of one key in the current language; anything that is not a key comes back unchanged.
function T {
    param([string]$Source)
    if (-not $script:translationTable.ContainsKey($Source)) { return $Source }
    $texts = $script:translationTable[$Source]
    $column = [array]::IndexOf($script:catalog.languages, $script:language)
    if ($column -lt 0 -or $column -ge $texts.Count) { return $Source }
    return [string]$texts[$column]
}

# Any text in the current language, line by line (a text of several lines, such as a worker's
# standard error, is translated one line at a time; each line keeps its own line end):
#   1. a line that is a key as a whole goes by its row; so does a line whose key has white space
#      around it, which stays where it was;
#   2. otherwise the line is taken as a composed text (an error behind its prefix, a key followed by
#      figures or a path, the worker's traffic line): every occurrence of every key is replaced,
#      longest key first, each replacement working on the text that the earlier ones left;
#   3. but only when the keys cover all of the line's CJK ideographs (U+3400 to U+9FFF). A line with
#      Chinese that no key covers would come out as a mix of two languages, so it comes back as it
#      arrived, whole. Chinese is the source language: there every line takes step 2, which brings
#      older wordings up to date and cannot mix scripts.
# Matching is ordinal (String.Contains and String.Replace with string arguments), never a regular
# expression: keys hold characters such as "+", "." and "{". Runs on the status text every timer
# tick and on every log line, so it stays plain substring work.
function Translate-Message {
    param([string]$Source)
    if ($script:translationTable.ContainsKey($Source)) { return (T $Source) }
    if ($Source.IndexOf([char]10) -lt 0) { return (Translate-T31Line $Source) }
    $lines = $Source.Split([char]10)
    for ($i = 0; $i -lt $lines.Length; $i++) {
        $line = $lines[$i]
        $end = ''
        if ($line.EndsWith([string][char]13)) {
            $end = [string][char]13
            $line = $line.Substring(0, $line.Length - 1)
        }
        $lines[$i] = (Translate-T31Line $line) + $end
    }
    return ($lines -join [string][char]10)
}

$script:ideographPattern = [regex]'[\u3400-\u9FFF]'

# One line of Translate-Message (no line feed inside).
function Translate-T31Line {
    param([string]$Line)
    if ($script:translationTable.ContainsKey($Line)) { return (T $Line) }
    $core = $Line.Trim()
    if ($core.Length -gt 0 -and $core.Length -lt $Line.Length -and $script:translationTable.ContainsKey($core)) {
        $start = $Line.IndexOf($core, [System.StringComparison]::Ordinal)
        return $Line.Substring(0, $start) + (T $core) + $Line.Substring($start + $core.Length)
    }
    if (-not $script:ideographPattern.IsMatch($Line)) { return $Line }
    $text = $Line
    # What the keys have not covered yet: each key found is blanked out of this copy.
    $rest = $Line
    foreach ($key in $script:translationKeys) {
        if ($text.Contains($key)) { $text = $text.Replace($key, (T $key)) }
        if ($rest.Contains($key)) { $rest = $rest.Replace($key, ' ') }
    }
    if ($script:language -ceq 'zh') { return $text }
    if ($script:ideographPattern.IsMatch($rest)) { return $Line }
    return $text
}

# The language that the current preference stands for, with the given user-interface culture
# deciding for "auto".
function Get-PreferredLanguage {
    param([string]$CultureName)
    if ($script:languagePreference -ceq 'auto') { return (Resolve-Language $CultureName) }
    return $script:languagePreference
}

# Reads language.txt in the state folder (%LOCALAPPDATA%\T31 unless -StateFolder is given) and sets
# the current language. A missing or unreadable file, or one holding anything but "auto" or a code
# after trimming, means "auto": the language of the user-interface culture (-CultureName stands in
# for the culture's name).
function Initialize-Language {
    param([string]$StateFolder, [string]$CultureName)
    if (-not $PSBoundParameters.ContainsKey('StateFolder')) {
        $StateFolder = [System.IO.Path]::Combine([System.Environment]::GetFolderPath('LocalApplicationData'), 'T31')
    }
    if (-not $PSBoundParameters.ContainsKey('CultureName')) {
        $CultureName = [System.Globalization.CultureInfo]::CurrentUICulture.Name
    }
    $script:languagePath = [System.IO.Path]::Combine($StateFolder, 'language.txt')
    $script:languagePreference = 'auto'
    try {
        if ([System.IO.File]::Exists($script:languagePath)) {
            $script:languagePreference = [System.IO.File]::ReadAllText($script:languagePath).Trim()
        }
    } catch {
        $script:languagePreference = 'auto'
    }
    if ($script:languagePreference -cne 'auto' -and -not ($script:catalog.languages -ccontains $script:languagePreference)) {
        $script:languagePreference = 'auto'
    }
    $script:language = Get-PreferredLanguage $CultureName
}

# Writes the preference to language.txt: the bare word, UTF-8 without byte-order mark or line end.
# Throws when the file cannot be written.
function Save-LanguagePreference {
    $encoding = New-Object System.Text.UTF8Encoding($false)
    [System.IO.File]::WriteAllText($script:languagePath, $script:languagePreference, $encoding)
}

# Fills the language chooser ($script:languageBox): "automatic" in the current language, then the
# nine language names; selects "automatic" for the preference "auto", else the preferred language.
function Fill-LanguageChooser {
    $script:languageUpdating = $true
    try {
        $script:languageBox.Items.Clear()
        [void]$script:languageBox.Items.Add((T '自动'))
        foreach ($name in $script:catalog.names) { [void]$script:languageBox.Items.Add([string]$name) }
        $index = 0
        if ($script:languagePreference -cne 'auto') {
            $index = 1 + [array]::IndexOf($script:catalog.languages, $script:languagePreference)
        }
        $script:languageBox.SelectedIndex = $index
    } finally {
        $script:languageUpdating = $false
    }
}

# The chooser's selection handler: item 0 is "auto", item i the language in column i - 1. The choice
# applies at once; a failure to save it goes to the log box ($script:logBox) and the choice still
# holds for this run.
function Select-Language {
    param([int]$Index = $script:languageBox.SelectedIndex)
    if ($script:languageUpdating -or $Index -lt 0 -or $Index -gt @($script:catalog.languages).Count) { return }
    if ($Index -eq 0) {
        $script:languagePreference = 'auto'
    } else {
        $script:languagePreference = [string]$script:catalog.languages[$Index - 1]
    }
    $script:language = Get-PreferredLanguage ([System.Globalization.CultureInfo]::CurrentUICulture.Name)
    try {
        Save-LanguagePreference
    } catch {
        $failure = $_.Exception
        # A .NET call's exception arrives wrapped ("Exception calling ..."); show the call's own message.
        if ($failure -is [System.Management.Automation.MethodInvocationException] -and $null -ne $failure.InnerException) {
            $failure = $failure.InnerException
        }
        $script:logBox.Text = Translate-Message $failure.Message
    }
    Apply-Language
}

# Re-labels the main window in the current language. The window script provides the controls
# $script:form, $script:languageLabel, $script:languageBox and $script:statusLabel, the list
# $script:localizedControls (each control's key in its Tag), the state $script:signedInPage,
# $script:account and $script:statusSource, and the routines Set-T31PagesMirrored, Show-Page and
# Render-Account.
function Apply-Language {
    $script:languageUpdating = $true
    try {
        $script:form.Text = '苍鹭 · Blue Heron'
        # Text boxes and drop-down lists are built with right-to-left off and keep it.
        if ($script:language -ceq 'ar') {
            $script:form.RightToLeft = 'Yes'
            $script:form.RightToLeftLayout = $true
        } else {
            $script:form.RightToLeft = 'No'
            $script:form.RightToLeftLayout = $false
        }
        # The window mirrors the places of its own controls only; the pages' controls are placed by
        # the window script.
        Set-T31PagesMirrored ($script:language -ceq 'ar')
        $script:languageLabel.Text = T '语言'
        if ($script:languageBox.Items.Count -gt 0) { $script:languageBox.Items[0] = T '自动' }
        foreach ($control in $script:localizedControls) { $control.Text = T ([string]$control.Tag) }
    } finally {
        $script:languageUpdating = $false
    }
    Show-Page $script:signedInPage
    if ($null -ne $script:account) { Render-Account $script:account }
    $script:statusLabel.Text = Translate-Message $script:statusSource
}
